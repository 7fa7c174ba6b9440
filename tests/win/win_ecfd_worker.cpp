// ecfd.exe's worker, the part of the print service that calls the DLL, in
// this build's bitness: started and driven as the service drives it, one
// line a call, through a sale on the emulator. On x86 this is where the
// stdcall exports are called through the service's own call table, and it
// needs no threads, so it runs in every Wine lane.
//   win_ecfd_worker.exe PORT      (ecfd.exe and fiskal32.dll beside it)
#include "check.h"

#include <string>
#include <vector>

#include "child.h"

namespace {

ecfd::Child gWorker;

// One call; the worker's answer line.
std::string Call(const std::string& name, const std::vector<std::string>& args) {
    std::string req = "{\"export\":\"" + name + "\",\"args\":[";
    for (size_t i = 0; i < args.size(); ++i)
        req += (i ? ",\"" : "\"") + args[i] + "\"";
    req += "]}";
    std::string line;
    if (!gWorker.WriteLine(req) || !gWorker.ReadLine(&line, 120000)) return "(no answer)";
    return line;
}

bool Has(const std::string& line, const std::string& part) {
    if (line.find(part) != std::string::npos) return true;
    printf("  %s\n", line.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv) {
    check_start("win_ecfd_worker");
    if (argc < 2) {
        printf("usage: win_ecfd_worker PORT\n");
        return 2;
    }
    const std::string dir = ecfd::DirOf(ecfd::SelfPath());
    std::string err, line;
    CHECK(gWorker.Start(
        {dir + "\\ecfd.exe", "worker", "fiskal32", dir + "\\fiskal32.dll", argv[1], "cp850"},
        &err));
    CHECK(gWorker.ReadLine(&line, 120000));
    CHECK(Has(line, "\"ready\":true"));

    const std::string ok = "\"code\":0,";
    CHECK(Has(Call("StatusImpressora", {}), ok));
    CHECK(Has(Call("ImprimeCabecalho", {}), ok));
    CHECK(Has(Call("VendaItem", {"7891234567890", "ARROZ 5KG", "1", "1990", "T1", "UN", "0"}), ok));
    CHECK(Has(Call("DescontoItem", {"D", "DESCONTO", "100"}), ok));
    CHECK(Has(Call("Pagamento", {"DINHEIRO", "5000"}), ok));
    CHECK(Has(Call("FinalizaVenda", {"0", "CAIXA01"}), ok));
    // An output parameter: register 01 (the last receipt's subtotal: 18,90).
    std::string reg = Call("LeRegistradores", {"01"});
    CHECK(Has(reg, ok));
    CHECK(Has(reg, "\"out\":\"000000000000000001890\""));
    // Integer parameters.
    CHECK(Has(Call("AvancoLinha", {"0", "3"}), ok));
    // Refused before anything is sent: a call with an argument missing, and
    // a name the library does not export.
    CHECK(Has(Call("Pagamento", {"DINHEIRO"}), "\"error\""));
    CHECK(Has(Call("Formata", {}), "\"error\":\"no export Formata\""));
    // Still in step after the refusal.
    CHECK(Has(Call("StatusImpressora", {}), ok));
    gWorker.Kill();
    return check_report("win_ecfd_worker");
}
