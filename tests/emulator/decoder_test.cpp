// The emulator's reading of the line: frame lengths per code, the stream
// decoder (resync, unknown codes, cut frames, the form frame's end), and the
// decoding of fields. Frames here are written out by hand.
#include <gtest/gtest.h>

#include "protocol.h"

using namespace ecfemu;

namespace {

const std::string E = "\x1b"
                      "f";

std::string Nul(const std::string& s, size_t w) {
    return (s + std::string(w, '\0')).substr(0, w);
}
std::string Sp(const std::string& s, size_t w) {
    return (s + std::string(w, ' ')).substr(0, w);
}
std::string RSp(const std::string& s, size_t w) {
    return std::string(w - s.size(), ' ') + s;
}

std::string Hexed(const std::string& s) {
    return Hex(s);
}

std::vector<Event> FeedAll(Decoder& d, const std::string& bytes, int64_t now = 0) {
    std::vector<Event> out;
    d.Feed(bytes.data(), bytes.size(), now, out);
    return out;
}

// fiskal32 VendaItem, as the printer expects it for a description of width w.
std::string Venda(const std::string& code, size_t w, const std::string& descr) {
    return E + code + Nul("7891234567890", 13) + Nul(descr, w) + Nul("2", 7) + Nul("1990", 9) +
           "T1" + "UN" + "0" + std::string(2, '\0');
}

} // namespace

TEST(EmulatorTables, FrameAndReplyLengthsPerCode) {
    struct Row {
        Model m;
        const char* code;
        const char* name;
        int length, reply;
    } rows[] = {
        {Model::Fiskal32, "00", "ImprimeCabecalho", 9, 1},
        {Model::Fiskal32, "01", "VendaItem", 57, 1},
        {Model::Fiskal32, "36", "VendaItem", 74, 1},
        {Model::Fiskal32, "49", "VendaItem", 130, 1},
        {Model::Fiskal32, "02", "CancelaItem", 34, 1},
        {Model::Fiskal32, "03", "DescontoItem", 47, 1},
        {Model::Fiskal32, "04", "Pagamento", 50, 1},
        {Model::Fiskal32, "05", "FinalizaVenda", 18, 1},
        {Model::Fiskal32, "06", "ImprimeLinhaNFiscal", 489, 1},
        {Model::Fiskal32, "09", "AcrescSubTotal", 40, 1},
        {Model::Fiskal32, "13", "CarregaTabAliq", 15, 1},
        {Model::Fiskal32, "14", "NomeMoeda", 41, 1},
        {Model::Fiskal32, "15", "CarregaCliche", 195, 1},
        {Model::Fiskal32, "16", "LeituraMemFiscal", 30, 1},
        {Model::Fiskal32, "17", "MensagemPromocional", 202, 1},
        {Model::Fiskal32, "18", "ProgramaRelogio", 22, 1},
        {Model::Fiskal32, "20", "AvancoLinha", 12, 1},
        {Model::Fiskal32, "24", "LeRegistradores", 11, 22},
        {Model::Fiskal32, "25", "AutenticaDocumento", 57, 1},
        {Model::Fiskal32, "28", "EspacamentoLinhas", 10, 1},
        {Model::Fiskal32, "29", "ImprimeCheque", 108, 1},
        {Model::Fiskal32, "34", "IdentificaComprador", 154, 1},
        {Model::Fiskal32, "37", "SimboloMoeda", 13, 1},
        {Model::Fiskal32, "42", "NaturezaOperacao", 24, 1},
        {Model::Fiskal32, "43", "IdentificaCompradorNF", 209, 1},
        {Model::Fiskal32, "47", "ConfiguraDocFiscal", 10, 1},
        {Model::Fiskal32, "48", "ConfiguraCamposNF", 0, 1},
        {Model::Ecfif32, "01", "VendaItem", 109, 1},
        {Model::Ecfif32, "04", "Pagamento", 40, 1},
        {Model::Ecfif32, "05", "FechaCupom", 18, 1},
        {Model::Ecfif32, "06", "ImprimeLinhaNFiscal", 489, 1},
        {Model::Ecfif32, "08", "CancelaCupom", 18, 1},
        {Model::Ecfif32, "09", "AcrescSubTotal", 30, 1},
        {Model::Ecfif32, "15", "CarregaCliche", 194, 1},
        {Model::Ecfif32, "16", "LeituraMemFiscal", 30, 1},
        {Model::Ecfif32, "24", "LeRegistradores", 11, 22},
        {Model::Ecfif32, "25", "AutenticaDocumento", 9, 1},
        {Model::Ecfif32, "41", "Comando41", 40, 1},
        {Model::Ecfif32, "46", "Comando46", 22, 1},
        {Model::Ecfif32, "48", "Comando48", 10, 1},
    };
    for (const auto& r : rows) {
        const CommandDef* c = FindCommand(r.m, r.code);
        ASSERT_NE(c, nullptr) << ModelName(r.m) << " " << r.code;
        EXPECT_STREQ(c->name, r.name) << r.code;
        EXPECT_EQ(c->length, r.length) << ModelName(r.m) << " " << r.code;
        EXPECT_EQ(c->reply, r.reply) << ModelName(r.m) << " " << r.code;
    }
    // Codes no command of the model uses.
    for (const char* code : {"26", "30", "33", "39", "44", "99"})
        EXPECT_EQ(FindCommand(Model::Fiskal32, code), nullptr) << code;
    for (const char* code : {"14", "21", "22", "28", "29", "36", "47", "49"})
        EXPECT_EQ(FindCommand(Model::Ecfif32, code), nullptr) << code;
    EXPECT_EQ(Commands(Model::Fiskal32).size(), 39u); // 37 command exports, VendaItem thrice
    EXPECT_EQ(Commands(Model::Ecfif32).size(), 33u);
}

TEST(EmulatorTables, FieldsCoverEveryByteBetweenHeaderAndTrailer) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        for (const auto& c : Commands(m)) {
            if (c.length == 0) continue;
            int off = 4;
            for (const auto& f : c.fields) {
                EXPECT_EQ(f.offset, off) << ModelName(m) << " " << c.code << " " << f.name;
                off += f.width;
            }
            EXPECT_EQ(off + c.trailer, c.length) << ModelName(m) << " " << c.code;
        }
    }
}

TEST(EmulatorDecoder, VendaItemFormsFollowOneAnotherWithoutLosingStep) {
    std::string f1 = Venda("01", 17, "ARROZ 5KG");
    std::string f2 = Venda("36", 34, "FEIJAO CARIOCA 1KG");
    std::string f3 = Venda("49", 90, "OLEO DE SOJA REFINADO 900ML GARRAFA");
    ASSERT_EQ(f1.size(), 57u);
    ASSERT_EQ(f2.size(), 74u);
    ASSERT_EQ(f3.size(), 130u);
    std::string all = f1 + f2 + f3 + E + "23" + std::string(5, '\0');

    // Whole, and one byte at a time: the same four frames.
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
        Decoder d(Model::Fiskal32);
        std::vector<Event> ev;
        if (bytewise) {
            for (size_t i = 0; i < all.size(); ++i)
                d.Feed(&all[i], 1, int64_t(i), ev);
        } else {
            ev = FeedAll(d, all);
        }
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[0].Value("descr"), "ARROZ 5KG");
        EXPECT_EQ(ev[1].Value("descr"), "FEIJAO CARIOCA 1KG");
        EXPECT_EQ(ev[2].Value("descr"), "OLEO DE SOJA REFINADO 900ML GARRAFA");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ev[i].type, Event::Frame);
            EXPECT_EQ(ev[i].Value("qtd"), "2");
            EXPECT_EQ(ev[i].Value("preco"), "1990");
            EXPECT_EQ(ev[i].Value("st"), "T1");
            EXPECT_EQ(ev[i].Value("un"), "UN");
            EXPECT_EQ(ev[i].Value("form"), "0");
            EXPECT_TRUE(ev[i].warnings.empty()) << ev[i].warnings[0];
        }
        EXPECT_STREQ(ev[3].cmd->name, "StatusImpressora");
        EXPECT_TRUE(d.Idle());
    }
}

TEST(EmulatorDecoder, VendaItemWithTheWrongFormForItsDescriptionIsFlagged) {
    Decoder d(Model::Fiskal32);
    auto ev = FeedAll(d, Venda("36", 34, "ARROZ") + Venda("49", 90, "ABCDEFGHIJKLMNOPQRSTUVWX"));
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_EQ(ev[0].warnings.size(), 1u);
    EXPECT_EQ(ev[0].warnings[0], "descr of 5 characters sent with code 36");
    ASSERT_EQ(ev[1].warnings.size(), 1u);
    EXPECT_EQ(ev[1].warnings[0], "descr of 24 characters sent with code 49");
}

TEST(EmulatorDecoder, GarbageAndUnknownCodesAreSkippedToTheNextFrame) {
    Decoder d(Model::Fiskal32);
    std::string status = E + "23" + std::string(5, '\0');
    // Noise, an ESC not followed by f, an unknown code with a tail, a frame.
    auto ev = FeedAll(d, "xy\x1bz" + E + "99abc" + status);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].type, Event::Garbage);
    EXPECT_EQ(Hexed(ev[0].bytes), "78791b7a");
    EXPECT_EQ(ev[1].type, Event::Unknown);
    EXPECT_EQ(ev[1].code, "99");
    EXPECT_EQ(Hexed(ev[1].bytes), Hexed(E + "99abc"));
    EXPECT_EQ(ev[2].type, Event::Frame);
    EXPECT_EQ(ev[2].bytes, status);
}

TEST(EmulatorDecoder, EscAtTheEndOfNoiseWaitsForTheNextByte) {
    Decoder d(Model::Ecfif32);
    auto ev = FeedAll(d, "noise\x1b", 0);
    EXPECT_TRUE(ev.empty());
    ev = FeedAll(d, "f2300000", 10);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, Event::Garbage);
    EXPECT_EQ(ev[0].bytes, "noise");
    EXPECT_EQ(ev[1].type, Event::Frame);
    EXPECT_TRUE(ev[1].errors.empty());
}

TEST(EmulatorDecoder, AFrameCutShortIsDroppedAfterThePauseAndTheNextOneDecodes) {
    Decoder d(Model::Ecfif32, 1000);
    auto ev = FeedAll(d, E + "0212345", 0);
    EXPECT_TRUE(ev.empty());
    EXPECT_EQ(d.Deadline(), 1000);
    d.Tick(999, ev);
    EXPECT_TRUE(ev.empty());
    d.Tick(1000, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, Event::Incomplete);
    EXPECT_EQ(ev[0].code, "02");
    EXPECT_EQ(ev[0].bytes, E + "0212345");
    ev = FeedAll(d, E + "2300000", 1500);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, Event::Frame);
}

TEST(EmulatorDecoder, FormFrameEndsAtItsFinalCarriageReturnAndAPause) {
    // Text longer than 2048 bytes, with carriage returns past offset 2052:
    // only the last one, followed by a pause, ends the frame.
    std::string text;
    while (text.size() < 2300)
        text += "CAMPO 01 LINHA 10 COLUNA 05\r";
    std::string frame = E + "48" + text + "\r";
    ASSERT_GT(frame.size(), 2053u);
    Decoder d(Model::Fiskal32, 1000, 150);
    std::vector<Event> ev;
    size_t half = 4 + 28 * 79;
    ASSERT_EQ(frame[half - 1], '\r'); // a carriage return past 2052 ends the first write
    d.Feed(frame.data(), half, 0, ev);
    EXPECT_EQ(d.Deadline(), 150);
    d.Feed(frame.data() + half, frame.size() - half, 100, ev); // more came within the pause
    EXPECT_TRUE(ev.empty());
    d.Tick(249, ev);
    EXPECT_TRUE(ev.empty());
    d.Tick(250, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, Event::Frame);
    EXPECT_EQ(ev[0].bytes.size(), frame.size());
    EXPECT_EQ(ev[0].Value("texto"), text);
    EXPECT_TRUE(ev[0].errors.empty());
}

TEST(EmulatorDecoder, ShortFormIsPaddedToOffset2052) {
    std::string frame = E + "48" + Sp("A\rB\r", 2048) + "\r";
    ASSERT_EQ(frame.size(), 2053u);
    Decoder d(Model::Fiskal32, 1000, 150);
    auto ev = FeedAll(d, frame, 0);
    d.Tick(150, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Value("texto"), "A\rB\r");
    // A carriage return before offset 2052 does not end it: the pause alone
    // drops the cut frame.
    Decoder d2(Model::Fiskal32, 1000, 150);
    ev = FeedAll(d2, E + "48ABC\r", 0);
    d2.Tick(150, ev);
    EXPECT_TRUE(ev.empty());
    d2.Tick(1000, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, Event::Incomplete);
}

TEST(EmulatorDecoder, EcfifWrongTrailerOrConstantIsAProtocolError) {
    struct Case {
        std::string frame;
        std::string error;
    } cases[] = {
        {E + "2300000", ""},
        {E + "2300001", "trailer \"00001\" is not \"00000\""},
        {E + "19" + std::string(5, '\0'), "trailer \"\\x00\\x00\\x00\\x00\\x00\" is not \"00000\""},
        {E + "05" + "0" + Sp("CX1", 8) + "00000", ""},
        {E + "05" + "1" + Sp("CX1", 8) + "00000", "zero: \"1\" where \"0\" belongs"},
        {E + "20" + "0" + "05" + "00000", ""},
        {E + "16" + "1" + "000001" + "000000" + "0001" + "0009" + "00000",
         "data_inicio: \"000001\" where \"000000\" belongs"},
    };
    for (const auto& c : cases) {
        Decoder d(Model::Ecfif32);
        auto ev = FeedAll(d, c.frame);
        ASSERT_EQ(ev.size(), 1u) << Hexed(c.frame);
        if (c.error.empty())
            EXPECT_TRUE(ev[0].errors.empty()) << ev[0].errors[0];
        else {
            ASSERT_EQ(ev[0].errors.size(), 1u) << Hexed(c.frame);
            EXPECT_EQ(ev[0].errors[0], c.error);
        }
    }
}

TEST(EmulatorDecoder, EcfifFieldsLoseTheirPaddingByAlignment) {
    std::string f = E + "01" + Sp("789", 13) + Sp("ARROZ 5KG", 66) + RSp("1", 7) + RSp("1990", 9) +
                    RSp("T", 2) + Sp("U", 2) + "0" + "00000";
    ASSERT_EQ(f.size(), 109u);
    Decoder d(Model::Ecfif32);
    auto ev = FeedAll(d, f);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Value("codigo"), "789");
    EXPECT_EQ(ev[0].Value("descr"), "ARROZ 5KG");
    EXPECT_EQ(ev[0].Value("qtd"), "1");
    EXPECT_EQ(ev[0].Value("preco"), "1990");
    EXPECT_EQ(ev[0].Get("st")->raw, " T");
    EXPECT_EQ(ev[0].Value("st"), "T");
    EXPECT_EQ(ev[0].Get("un")->raw, "U ");
    EXPECT_EQ(ev[0].Value("un"), "U");
}

TEST(EmulatorDecoder, EcfifReadingAndClockPickTheirFieldsByTipo) {
    struct Case {
        std::string body; // offsets 4 to L-6
        std::vector<std::pair<std::string, std::string>> fields;
    } cases16[] = {
        {"0" + std::string("010126") + "311226" + "0000" + "0000",
         {{"tipo", "0"}, {"inicio", "010126"}, {"fim", "311226"}}},
        {"3" + std::string("000000") + "000000" + "   1" + "  12",
         {{"tipo", "3"}, {"inicio", "1"}, {"fim", "12"}}},
        {"7" + std::string(20, 'x'), {{"tipo", "7"}, {"faixa", std::string(20, 'x')}}},
    };
    for (const auto& c : cases16) {
        Decoder d(Model::Ecfif32);
        auto ev = FeedAll(d, E + "16" + c.body + "00000");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_TRUE(ev[0].errors.empty());
        for (const auto& f : c.fields)
            EXPECT_EQ(ev[0].Value(f.first), f.second) << c.body;
    }
    Decoder d(Model::Ecfif32);
    auto ev = FeedAll(d, E + "18" + "0" + "241226" + "235959" + "00000" + E + "18" + "1" +
                             "000000" + "000000" + "00000");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].Value("data"), "241226");
    EXPECT_EQ(ev[0].Value("hora"), "235959");
    EXPECT_TRUE(ev[1].errors.empty());
}

TEST(EmulatorDecoder, FiskalFieldsOfEveryKind) {
    Decoder d(Model::Fiskal32);
    std::string cliche = E + "15" + " " + Sp("LOJA", 48) + Sp("", 48) + Sp("", 48) + Sp("1", 4) +
                         Sp("2", 4) + Sp("CNPJ", 18) + Sp("IE", 15) + std::string(5, '\0');
    std::string docfiscal = E + "47" + ":" + std::string(5, '\0');     // tipo 10
    std::string avanco = E + "20" + "0" + "05" + std::string(5, '\0'); // 5 lines
    std::string dirty =
        E + "07" + std::string("AB\0C", 4) + std::string(4, '\0') + std::string(5, '\0');
    std::string clicheNul = cliche;
    clicheNul[10] = '\0';
    auto ev = FeedAll(d, cliche + docfiscal + avanco + dirty + clicheNul);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].Value("vasil"), " ");
    EXPECT_EQ(ev[0].Value("linha1"), "LOJA");
    EXPECT_EQ(ev[0].Value("cgc"), "CNPJ");
    EXPECT_TRUE(ev[0].warnings.empty());
    EXPECT_EQ(ev[1].Get("tipo")->number, 10);
    EXPECT_EQ(ev[2].Value("linhas"), "05");
    EXPECT_TRUE(ev[2].errors.empty());
    EXPECT_EQ(ev[3].Value("oper"), "AB");
    ASSERT_EQ(ev[3].warnings.size(), 1u);
    EXPECT_EQ(ev[3].warnings[0], "oper: bytes after the NUL padding");
    ASSERT_EQ(ev[4].warnings.size(), 1u);
    EXPECT_EQ(ev[4].warnings[0], "linha1: NUL in a space-padded field");
}

TEST(EmulatorDecoder, FiskalTrailerIsWhateverTheBufferHeld) {
    // The driver leaves the trailer as its buffer holds it: not an error.
    Decoder d(Model::Fiskal32);
    auto ev = FeedAll(d, E + "23" + "CAIXA");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].errors.empty());
    EXPECT_EQ(ev[0].trailer, "CAIXA");
}

namespace {

// A whole frame of `m`'s command `code`, as its driver builds it: fiskal32
// pads texts with NUL and leaves NUL in the trailer of a fresh start,
// ecfif32 pads with spaces and ends in "00000".
std::string DriverFrame(Model m, const std::string& code) {
    const CommandDef* c = FindCommand(m, code);
    std::string f = E + code;
    for (const auto& fd : c->fields) {
        switch (fd.kind) {
        case Kind::Fixed:
            f += fd.fixed;
            break;
        case Kind::TextNul:
            f += Nul("1", size_t(fd.width));
            break;
        case Kind::Right:
            f += RSp("1", size_t(fd.width));
            break;
        default:
            f += Sp("1", size_t(fd.width));
        }
    }
    return f + (m == Model::Ecfif32 ? std::string(size_t(c->trailer), '0')
                                    : std::string(size_t(c->trailer), '\0'));
}

} // namespace

// A driver of the other model sends frames of other lengths and trailers:
// each is one refused frame, whether it is longer than this model's frame of
// its code (its tail must not pass for garbage and the head for a command),
// shorter (all of it came, then a pause) or as long.
TEST(EmulatorDecoder, TheOtherModelsFrameIsOneRefusedFrame) {
    struct Row {
        Model printer;
        const char* code;
    } rows[] = {
        {Model::Fiskal32, "00"},                          // as long: "00000" and no NUL
        {Model::Fiskal32, "23"}, {Model::Fiskal32, "01"}, // ecfif32's 109 over fiskal32's 57
        {Model::Fiskal32, "08"}, {Model::Fiskal32, "04"}, // ecfif32's 40 under fiskal32's 50
        {Model::Fiskal32, "09"}, {Model::Fiskal32, "25"},
        {Model::Ecfif32, "23"},  {Model::Ecfif32, "01"}, // fiskal32's 57 under ecfif32's 109
        {Model::Ecfif32, "04"},                          // fiskal32's 50 over ecfif32's 40
        {Model::Ecfif32, "09"},  {Model::Ecfif32, "15"},
    };
    for (const auto& r : rows) {
        const Model other = r.printer == Model::Fiskal32 ? Model::Ecfif32 : Model::Fiskal32;
        const std::string frame = DriverFrame(other, r.code);
        SCOPED_TRACE(std::string(ModelName(r.printer)) + " printer, " + ModelName(other) +
                     " frame " + r.code + " of " + std::to_string(frame.size()) + " bytes");
        Decoder d(r.printer, 1000);
        // The line has shown what the driver's buffer holds (NUL in the
        // trailer of a fiskal32 status frame, and its reply).
        std::vector<Event> ev = FeedAll(d, DriverFrame(r.printer, "23"), 0);
        d.Replied(std::string(1, '\0'));
        ev = FeedAll(d, frame, 0);
        d.Tick(1000, ev);
        ASSERT_EQ(ev.size(), 1u) << Hexed(frame);
        EXPECT_EQ(ev[0].type, Event::Frame);
        EXPECT_EQ(ev[0].bytes, frame);
        ASSERT_FALSE(ev[0].errors.empty());
        // The next frame of this model's own reads as ever.
        const std::string own = DriverFrame(r.printer, "23");
        ev = FeedAll(d, own, 2000);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_TRUE(ev[0].errors.empty()) << ev[0].errors[0];
        EXPECT_EQ(ev[0].bytes, own);
    }
    // A fiskal32 trailer repeats what the driver's buffer held: "00000" left
    // there by a register reply, or by an earlier frame, is its own; and
    // before the line has shown what the buffer holds, nothing tells. (So an
    // ecfif32 driver's frames of fiskal32's lengths pass until its first
    // frame of another length, as its first item, is refused.)
    {
        Decoder fresh(Model::Fiskal32, 1000);
        std::vector<Event> ev = FeedAll(fresh, DriverFrame(Model::Ecfif32, "23"));
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_TRUE(ev[0].errors.empty());
    }
    {
        Decoder d(Model::Fiskal32, 1000);
        ASSERT_EQ(FeedAll(d, E + "2413" + std::string(5, '\0')).size(), 1u);
        d.Replied(std::string(1, '\0') + std::string(20, '0') + "1");
        std::vector<Event> ev = FeedAll(d, E + "2403" + "00000");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_TRUE(ev[0].errors.empty()) << ev[0].errors[0];
        EXPECT_EQ(ev[0].Value("regist"), "03");
    }
    // The printer's own frames of every command are not taken for the other's
    // (but ecfif32's 16 and 18, whose fields follow their mode).
    for (Model m : {Model::Fiskal32, Model::Ecfif32}) {
        for (const auto& c : Commands(m)) {
            const std::string code = c.code;
            if (c.length == 0 || (m == Model::Ecfif32 && (code == "16" || code == "18"))) continue;
            const std::string frame = DriverFrame(m, c.code);
            Decoder d(m, 1000);
            std::vector<Event> ev = FeedAll(d, frame + DriverFrame(m, "23"), 0);
            ASSERT_EQ(ev.size(), 2u) << ModelName(m) << " " << c.code;
            EXPECT_TRUE(ev[0].errors.empty())
                << ModelName(m) << " " << c.code << ": " << ev[0].errors[0];
        }
    }
}
