// The emulator's stream decoder (and the printer behind it) fed arbitrary
// bytes in arbitrary chunks and pauses: every byte comes out in exactly one
// event, in order; a frame of a known command has its table's length (a
// frame of the other model's, refused, that model's length); after
// a long pause nothing is held back; the printer's memory saves and loads
// back unchanged.
//
// Input: a model byte (bit 0: ecfif32), then records of a pause byte (x8 ms
// before the chunk), a length byte and the chunk's bytes.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "printer.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Entrada e(data, size);
    const ecfemu::Model m = e.Byte() & 1 ? ecfemu::Model::Ecfif32 : ecfemu::Model::Fiskal32;
    ecfemu::Decoder dec(m);
    // A strict printer and a lenient one (which carries out everything, so
    // its sums see every field content) behind the same decoder.
    ecfemu::Printer printer(m, m == ecfemu::Model::Ecfif32 ? 33 : 0, '?');
    ecfemu::Printer lenient(m, m == ecfemu::Model::Ecfif32 ? 33 : 0, '?');
    lenient.set_lenient(true);
    std::vector<ecfemu::Event> eventos;
    std::string entrou;
    int64_t agora = 0;
    while (!e.Fim()) {
        agora += (int64_t)e.Byte() * 8;
        const std::string bloco = e.Bytes(e.Byte());
        dec.Tick(agora, eventos);
        dec.Feed(bloco.data(), bloco.size(), agora, eventos);
        entrou += bloco;
        const int64_t prazo = dec.Deadline();
        FUZZ_CHECK(prazo < 0 || prazo >= agora - 1000000, "deadline %lld at %lld", (long long)prazo,
                   (long long)agora);
    }
    dec.Tick(agora + 1000000, eventos);
    FUZZ_CHECK(dec.Idle() && dec.Deadline() < 0, "bytes held after a long pause");

    std::string saiu;
    for (const auto& ev : eventos) {
        saiu += ev.bytes;
        FUZZ_CHECK(!ev.bytes.empty(), "an empty %s event", ecfemu::EventTypeName(ev.type));
        if (ev.type != ecfemu::Event::Frame) continue;
        FUZZ_CHECK(ev.cmd && ev.bytes.size() >= 4 && ev.bytes[0] == 27 && ev.bytes[1] == 'f' &&
                       ev.bytes.compare(2, 2, ev.cmd->code) == 0,
                   "frame %s", ecfemu::Hex(ev.bytes).c_str());
        if (ev.foreign)
            FUZZ_CHECK(ev.foreign->length > 0 && ev.bytes.size() == (size_t)ev.foreign->length &&
                           !ev.errors.empty() && ev.foreign->model != m,
                       "%s frame of the other model of %zu bytes", ev.cmd->code, ev.bytes.size());
        else if (ev.cmd->length)
            FUZZ_CHECK(ev.bytes.size() == (size_t)ev.cmd->length, "%s frame of %zu bytes",
                       ev.cmd->code, ev.bytes.size());
        else
            FUZZ_CHECK(ev.bytes.size() > (size_t)ecfemu::kFormEndMin && ev.bytes.back() == '\r',
                       "form frame of %zu bytes", ev.bytes.size());
        printer.Execute(ev);
        lenient.Execute(ev);
    }
    // Whatever the printers went through, their memory reads back as it was.
    for (const ecfemu::Printer* p : {&printer, &lenient}) {
        const std::string estado = p->Save();
        ecfemu::Printer volta(m, 0, '?');
        std::string erro;
        FUZZ_CHECK(volta.Load(estado, &erro), "state does not load back: %s", erro.c_str());
        FUZZ_CHECK(volta.Save() == estado, "state differs after loading it back");
    }
    FUZZ_CHECK(saiu == entrou, "%zu bytes in, %zu bytes out in %zu events", entrou.size(),
               saiu.size(), eventos.size());
    return 0;
}
