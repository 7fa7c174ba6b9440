/*
 * Defines the frame layouts of both printer models' commands and decodes a byte stream into
 * events. Each table lists fields whose offsets Seq assigns back to back from byte 4, after ESC
 * 'f' and the two-character code. Decoder buffers the bytes from Feed, and Run cuts frames by each
 * command's fixed length and turns them into field-level events with DecodeFrame. Tick uses idle
 * time to end the variable-length form, flush garbage or report a partial frame. On fiskal32 a
 * shadow of the driver's buffer helps tell the other model's equal-length frames apart.
 */
#include "protocol.h"

#include <algorithm>
#include <cstdio>

namespace ecfemu {

namespace {

const char ESC = 27;

// Every call in this file passes 0 for the offset, which Seq replaces. The kind defaults to
// NUL-padded text.
FieldDef F(const char* name, int off, int w, Kind k = Kind::TextNul) {
    return {name, off, w, k, nullptr};
}
// The width is the expected text's length; DecodeField reports an error when the frame holds
// anything else there.
FieldDef Fix(const char* name, int off, const char* text) {
    return {name, off, int(std::char_traits<char>::length(text)), Kind::Fixed, text};
}

// Lays fields out back to back from offset 4, as both models do.
std::vector<FieldDef> Seq(std::vector<FieldDef> f) {
    // For example, fiskal32 "01" places codigo at 4, descr at 17, qtd at 34, preco at 41, st at
    // 50, un at 52 and form at 54, ending at 55. Its 2-byte trailer then fills offsets 55-56 of
    // the 57-byte frame.
    int off = 4;
    for (auto& s : f) {
        s.offset = off;
        off += s.width;
    }
    return f;
}

// length counts the whole frame and reply the bytes of the reply. trailer is the number of bytes
// after the fields. A length of 0 marks the form, whose end is found by timing.
CommandDef C(Model m, const char* code, const char* name, int length, int reply,
             std::vector<FieldDef> fields, int trailer = 5) {
    return {m, code, name, length, reply, trailer, Seq(std::move(fields))};
}

// fiskal32: NUL-padded text fields, a five-byte trailer the driver leaves as
// the buffer holds it, one-byte replies but for the register reading.
std::vector<CommandDef> Fiskal32Table() {
    const Model M = Model::Fiskal32;
    const Kind S = Kind::TextSpace, Ch = Kind::Char, D = Kind::Digit;
    // VendaItem has three codes, with description widths 17, 34 and 90. Each frame is that width
    // plus 40 bytes: 34 bytes of other fields, 4 of header and 2 of trailer.
    auto venda = [&](const char* code, int w) {
        return C(M, code, "VendaItem", w + 40, 1,
                 {F("codigo", 0, 13), F("descr", 0, w), F("qtd", 0, 7), F("preco", 0, 9),
                  F("st", 0, 2), F("un", 0, 2), F("form", 0, 1)},
                 2);
    };
    return {
        C(M, "00", "ImprimeCabecalho", 9, 1, {}),
        venda("01", 17),
        C(M, "02", "CancelaItem", 34, 1, {F("descr", 0, 22), F("trans", 0, 3)}),
        C(M, "03", "DescontoItem", 47, 1, {F("c", 0, 1), F("descr", 0, 26), F("valor", 0, 11)}),
        C(M, "04", "Pagamento", 50, 1, {F("descr", 0, 25), F("valor", 0, 16)}),
        C(M, "05", "FinalizaVenda", 18, 1, {F("byte", 0, 1), F("oper", 0, 8)}),
        C(M, "06", "ImprimeLinhaNFiscal", 489, 1, {F("texto", 0, 480)}),
        C(M, "07", "CancelaVenda", 17, 1, {F("oper", 0, 8)}),
        C(M, "08", "CancelaCupom", 17, 1, {F("oper", 0, 8)}),
        C(M, "09", "AcrescSubTotal", 40, 1, {F("c", 0, 1), F("descr", 0, 20), F("valor", 0, 10)}),
        C(M, "10", "DescSubTotal", 40, 1, {F("c", 0, 1), F("descr", 0, 20), F("valor", 0, 10)}),
        C(M, "11", "IniciaXZ", 10, 1, {F("t", 0, 1)}),
        C(M, "12", "FinalizaXZ", 17, 1, {F("oper", 0, 8)}),
        C(M, "13", "CarregaTabAliq", 15, 1, {F("aliq", 0, 2), F("valor", 0, 4)}),
        C(M, "14", "NomeMoeda", 41, 1, {F("singular", 0, 15), F("plural", 0, 17)}),
        // The driver turns every NUL of this frame into a space.
        C(M, "15", "CarregaCliche", 195, 1,
          {F("vasil", 0, 1, Ch), F("linha1", 0, 48, S), F("linha2", 0, 48, S),
           F("linha3", 0, 48, S), F("loja", 0, 4, S), F("seq", 0, 4, S), F("cgc", 0, 18, S),
           F("ie", 0, 15, S)}),
        C(M, "16", "LeituraMemFiscal", 30, 1,
          {F("tipo", 0, 1), F("datain", 0, 6), F("dataf", 0, 6), F("redin", 0, 4),
           F("redfin", 0, 4)}),
        C(M, "17", "MensagemPromocional", 202, 1, {F("atrib", 0, 1), F("texto", 0, 192)}),
        C(M, "18", "ProgramaRelogio", 22, 1,
          {F("tipo", 0, 1, Ch), F("data", 0, 6), F("hora", 0, 6)}),
        C(M, "19", "AbreGaveta", 9, 1, {}),
        C(M, "20", "AvancoLinha", 12, 1, {Fix("estacao", 0, "0"), F("linhas", 0, 2, Kind::Count2)}),
        C(M, "21", "IniciaCupomNFiscal", 9, 1, {}),
        C(M, "22", "FimCupomNFiscal", 9, 1, {}),
        C(M, "23", "StatusImpressora", 9, 1, {}),
        C(M, "24", "LeRegistradores", 11, 22, {F("regist", 0, 2)}),
        C(M, "25", "AutenticaDocumento", 57, 1, {F("linha", 0, 48)}),
        C(M, "27", "LeituraSensor", 10, 1, {F("sensor", 0, 1, Ch)}),
        C(M, "28", "EspacamentoLinhas", 10, 1, {F("tipoespac", 0, 1, D)}),
        C(M, "29", "ImprimeCheque", 108, 1,
          {F("valor_col", 0, 2, Kind::Raw), F("valor_lin", 0, 2, Kind::Raw),
           F("extenso1_col", 0, 2, Kind::Raw), F("extenso1_lin", 0, 2, Kind::Raw),
           F("extenso2_col", 0, 2, Kind::Raw), F("extenso2_lin", 0, 2, Kind::Raw),
           F("favorecido_col", 0, 2, Kind::Raw), F("favorecido_lin", 0, 2, Kind::Raw),
           F("cidade_col", 0, 2, Kind::Raw), F("cidade_lin", 0, 2, Kind::Raw),
           F("dia_col", 0, 2, Kind::Raw), F("mes_col", 0, 2, Kind::Raw),
           F("ano_col", 0, 2, Kind::Raw), F("valor", 0, 14, Kind::Right), F("favorecido", 0, 30),
           F("cidade", 0, 20), F("datacheque", 0, 6), F("espacamento", 0, 3, Kind::Raw)}),
        C(M, "34", "IdentificaComprador", 154, 1,
          {F("nome", 0, 42), F("tipo", 0, 1), F("cpfcgc", 0, 18), F("linha1", 0, 42),
           F("linha2", 0, 42)}),
        C(M, "35", "CupomStub", 17, 1, {F("oper", 0, 8)}),
        venda("36", 34),
        C(M, "37", "SimboloMoeda", 13, 1, {F("simbmoeda", 0, 4)}),
        C(M, "38", "ConfiguraCabRodape", 10, 1, {F("flag", 0, 1, Ch)}),
        C(M, "42", "NaturezaOperacao", 24, 1, {F("descricao", 0, 15)}),
        C(M, "43", "IdentificaCompradorNF", 209, 1, {F("texto", 0, 200)}),
        C(M, "47", "ConfiguraDocFiscal", 10, 1, {F("tipo", 0, 1, D)}),
        // The form: text up to a final carriage return at offset 2052 or later.
        C(M, "48", "ConfiguraCamposNF", 0, 1, {}, 0),
        venda("49", 90),
    };
}

// ecfif32: space-padded fields, the trailer "00000", 33 for success.
std::vector<CommandDef> Ecfif32Table() {
    const Model M = Model::Ecfif32;
    // DecodeField trims Left fields of trailing spaces and Right fields of leading spaces.
    const Kind L = Kind::Left, R = Kind::Right, Ch = Kind::Char;
    return {
        C(M, "00", "ImprimeCabecalho", 9, 1, {}),
        C(M, "01", "VendaItem", 109, 1,
          {F("codigo", 0, 13, L), F("descr", 0, 66, L), F("qtd", 0, 7, R), F("preco", 0, 9, R),
           F("st", 0, 2, R), F("un", 0, 2, L), F("form", 0, 1, Ch)}),
        C(M, "02", "CancelaItem", 34, 1, {F("descr", 0, 22, L), F("trans", 0, 3, R)}),
        C(M, "03", "DescontoItem", 47, 1,
          {F("c", 0, 1, Ch), F("descr", 0, 26, L), F("valor", 0, 11, R)}),
        C(M, "04", "Pagamento", 40, 1,
          {F("codigo", 0, 2, R), F("descr", 0, 17, L), F("valor", 0, 11, R), F("c", 0, 1, Ch)}),
        C(M, "05", "FechaCupom", 18, 1, {Fix("zero", 0, "0"), F("oper", 0, 8, L)}),
        C(M, "06", "ImprimeLinhaNFiscal", 489, 1, {F("texto", 0, 480, L)}),
        C(M, "07", "CancelaVenda", 17, 1, {F("oper", 0, 8, L)}),
        C(M, "08", "CancelaCupom", 18, 1, {F("c", 0, 1, Ch), F("oper", 0, 8, L)}),
        C(M, "09", "AcrescSubTotal", 30, 1,
          {F("c", 0, 1, Ch), F("descr", 0, 10, L), F("valor", 0, 10, R)}),
        C(M, "10", "DescSubTotal", 30, 1,
          {F("c", 0, 1, Ch), F("descr", 0, 10, L), F("valor", 0, 10, R)}),
        C(M, "11", "IniciaXZ", 10, 1, {F("t", 0, 1, Ch)}),
        C(M, "12", "FinalizaXZ", 17, 1, {F("oper", 0, 8, L)}),
        C(M, "13", "CarregaTabAliq", 15, 1, {F("aliq", 0, 2, R), F("valor", 0, 4, R)}),
        C(M, "15", "CarregaCliche", 194, 1,
          {F("vasil", 0, 1, Ch), F("linha1", 0, 48, L), F("linha2", 0, 48, L),
           F("linha3", 0, 48, L), F("loja", 0, 3, R), F("seq", 0, 3, R), F("cgc", 0, 18, L),
           F("ie", 0, 15, L), F("c", 0, 1, Ch)}),
        // Fields after `tipo` depend on it (see LayoutFor).
        C(M, "16", "LeituraMemFiscal", 30, 1, {F("tipo", 0, 1, Ch), F("faixa", 0, 20, Kind::Raw)}),
        C(M, "17", "MensagemPromocional", 202, 1,
          {F("atrib", 0, 1, Ch), F("texto", 0, 192, Kind::TextNul)}),
        C(M, "18", "ProgramaRelogio", 22, 1, {F("tipo", 0, 1, Ch), F("dados", 0, 12, Kind::Raw)}),
        C(M, "19", "AbreGaveta", 9, 1, {}),
        C(M, "20", "AvancoLinha", 12, 1, {Fix("zero", 0, "0"), F("linhas", 0, 2, Kind::Count2)}),
        C(M, "23", "StatusImpressora", 9, 1, {}),
        C(M, "24", "LeRegistradores", 11, 22, {F("regist", 0, 2, R)}),
        C(M, "25", "AutenticaDocumento", 9, 1, {}),
        C(M, "27", "LeituraSensor", 10, 1, {F("sensor", 0, 1, Ch)}),
        C(M, "34", "IdentificaComprador", 154, 1,
          {F("nome", 0, 42, L), F("tipo", 0, 1, Ch), F("cpfcgc", 0, 18, L), F("linha1", 0, 42, L),
           F("linha2", 0, 42, L)}),
        C(M, "35", "CupomStub", 17, 1, {F("oper", 0, 8, L)}),
        C(M, "37", "SimboloMoeda", 13, 1, {F("simbmoeda", 0, 4, L)}),
        C(M, "39", "Comando39", 21, 1, {F("campo1", 0, 2, R), F("campo2", 0, 10, L)}),
        C(M, "40", "Comando40", 41, 1, {F("campo1", 0, 2, R), F("campo2", 0, 30, L)}),
        C(M, "41", "Comando41", 40, 1,
          {F("campo1", 0, 2, R), F("campo2", 0, 20, L), F("campo3", 0, 9, R)}),
        C(M, "44", "Comando44", 17, 1, {F("campo1", 0, 6, R), F("campo2", 0, 2, R)}),
        C(M, "46", "Comando46", 22, 1,
          {F("campo1", 0, 9, R), F("campo2", 0, 2, R), F("campo3", 0, 2, R)}),
        C(M, "48", "Comando48", 10, 1, {F("campo1", 0, 1, Ch)}),
    };
}

// ecfif32 codes 16 and 18 pick their fields by the first byte of `tipo`;
// another `tipo` leaves those bytes to whatever the driver had in its buffer.
std::vector<FieldDef> LayoutFor(const CommandDef& cmd, const std::string& bytes) {
    // The first byte of tipo is at offset 4, so a shorter buffer, or any fiskal32 command, keeps
    // the table's layout. For example, an ecfif32 "16" with tipo '1' reads two "000000" dates at 5
    // and 11, then inicio at 17 and fim at 21.
    if (cmd.model != Model::Ecfif32 || bytes.size() < 5) return cmd.fields;
    const char t = bytes[4];
    const Kind R = Kind::Right, Ch = Kind::Char;
    if (cmd.code == std::string("16")) {
        if (t == '0' || t == '2')
            return Seq({F("tipo", 0, 1, Ch), F("inicio", 0, 6, R), F("fim", 0, 6, R),
                        Fix("red_inicio", 0, "0000"), Fix("red_fim", 0, "0000")});
        if (t == '1' || t == '3')
            return Seq({F("tipo", 0, 1, Ch), Fix("data_inicio", 0, "000000"),
                        Fix("data_fim", 0, "000000"), F("inicio", 0, 4, R), F("fim", 0, 4, R)});
    } else if (cmd.code == std::string("18")) {
        if (t == '0') return Seq({F("tipo", 0, 1, Ch), F("data", 0, 6, R), F("hora", 0, 6, R)});
        if (t == '1' || t == '2')
            return Seq({F("tipo", 0, 1, Ch), Fix("data", 0, "000000"), Fix("hora", 0, "000000")});
    }
    return cmd.fields;
}

std::string RTrim(std::string s, char c) {
    while (!s.empty() && s.back() == c)
        s.pop_back();
    return s;
}
std::string LTrim(const std::string& s, char c) {
    size_t i = 0;
    while (i < s.size() && s[i] == c)
        ++i;
    return s.substr(i);
}

void DecodeField(const FieldDef& rule, const std::string& bytes, Event& ev) {
    Field f;
    f.name = rule.name;
    f.offset = rule.offset;
    f.width = rule.width;
    f.kind = rule.kind;
    f.raw = bytes.substr(rule.offset, rule.width);
    switch (rule.kind) {
    // The value stops at the first NUL: raw "AB\0\0" gives "AB", while "AB\0C" also gives "AB" but
    // adds a warning.
    case Kind::TextNul: {
        size_t nul = f.raw.find('\0');
        f.value = f.raw.substr(0, nul);
        if (nul != std::string::npos && f.raw.find_first_not_of('\0', nul) != std::string::npos)
            ev.warnings.push_back(std::string(rule.name) + ": bytes after the NUL padding");
        break;
    }
    case Kind::TextSpace:
        f.value = RTrim(f.raw, ' ');
        if (f.raw.find('\0') != std::string::npos)
            ev.warnings.push_back(std::string(rule.name) + ": NUL in a space-padded field");
        break;
    case Kind::Left:
        f.value = RTrim(f.raw, ' ');
        break;
    case Kind::Right:
        f.value = LTrim(f.raw, ' ');
        break;
    case Kind::Digit:
        // The byte minus '0', kept in 0-255 by the mask: '3' gives 3, and a space wraps to 240.
        f.number = (static_cast<unsigned char>(f.raw[0]) - '0') & 0xFF;
        f.value = std::to_string(f.number);
        break;
    case Kind::Fixed:
        f.value = f.raw;
        // The raw bytes are kept as the value; a mismatch is an error, unlike the padding checks
        // above, which only warn.
        if (f.raw != rule.fixed)
            ev.errors.push_back(std::string(rule.name) + ": \"" + Printable(f.raw) + "\" where \"" +
                                rule.fixed + "\" belongs");
        break;
    default:
        f.value = f.raw;
        break;
    }
    ev.fields.push_back(std::move(f));
}

Model OtherModel(Model m) {
    return m == Model::Fiskal32 ? Model::Ecfif32 : Model::Fiskal32;
}

// Whether `bytes` reads as a whole frame of `other` (a command of the other
// model): an ecfif32 frame ends in "00000" and, its fields being formatted
// text, holds no NUL; a fiskal32 frame pads its texts with NUL and its
// trailer holds what the driver's buffer held (NUL on a fresh start).
bool OtherFrame(const CommandDef& other, const std::string& bytes) {
    // A length-0 command, the form, never counts as the other model's frame.
    if (other.length <= 0 || bytes.size() != size_t(other.length)) return false;
    if (other.model == Model::Fiskal32) return bytes.find('\0') != std::string::npos;
    return bytes.compare(bytes.size() - 5, 5, "00000") == 0 &&
           bytes.find('\0') == std::string::npos;
}

// A frame that this model's printer reads as one of its commands although
// it is the other model's: refused whole, so that a driver for the wrong
// printer gets no success for a command that would be carried out askew.
Event OtherModelFrame(const CommandDef& cmd, const CommandDef& other, const std::string& bytes) {
    // No fields are decoded; the event carries the refusal as its one error, and foreign names the
    // command whose frame it resembles.
    Event ev;
    ev.type = Event::Frame;
    ev.cmd = &cmd;
    ev.foreign = &other;
    ev.bytes = bytes;
    ev.code = bytes.substr(2, 2);
    ev.errors.push_back("a " + std::string(ModelName(other.model)) + " frame (" +
                        std::to_string(bytes.size()) + " bytes, " + other.name + ") on a " +
                        ModelName(cmd.model) + " printer");
    return ev;
}

bool IsForm(Model m, const std::string& buf) {
    // Only fiskal32's code 48 is the variable-length form; ecfif32's 48 is a fixed 10-byte
    // command.
    return m == Model::Fiskal32 && buf.size() >= 4 && buf.compare(2, 2, "48") == 0;
}

} // namespace

const std::vector<CommandDef>& Commands(Model m) {
    // Function-local statics build each table once, on first use. The references and CommandDef
    // pointers handed out, such as Event::cmd, stay valid for the life of the program.
    static const std::vector<CommandDef> f = Fiskal32Table();
    static const std::vector<CommandDef> e = Ecfif32Table();
    return m == Model::Fiskal32 ? f : e;
}

const CommandDef* FindCommand(Model m, const std::string& code) {
    for (const auto& c : Commands(m))
        if (code == c.code) return &c;
    return nullptr;
}

const char* EventTypeName(Event::Type t) {
    switch (t) {
    case Event::Frame:
        return "frame";
    case Event::Garbage:
        return "garbage";
    case Event::Unknown:
        return "unknown";
    case Event::Incomplete:
        return "incomplete";
    }
    return "?";
}

const Field* Event::Get(const std::string& name) const {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

// Gives an empty string both for a missing field and for an empty one.
std::string Event::Value(const std::string& name) const {
    const Field* f = Get(name);
    return f ? f->value : std::string();
}

Event DecodeFrame(const CommandDef& cmd, const std::string& bytes) {
    Event ev;
    ev.type = Event::Frame;
    ev.cmd = &cmd;
    ev.bytes = bytes;
    ev.code = bytes.substr(2, 2);
    if (cmd.length == 0) {
        // The form: body from offset 4 to the final carriage return.
        Field f;
        f.name = "texto";
        f.offset = 4;
        // The text lies between the 4-byte header and the last byte, which is taken as the
        // carriage return. For example, a 2060-byte frame yields 2055 bytes of text from offset 4.
        f.width = int(bytes.size()) - 5;
        f.kind = Kind::TextSpace;
        f.raw = bytes.substr(4, bytes.size() - 5);
        f.value = RTrim(f.raw, ' ');
        // kFormEndMin is the earliest offset allowed for the closing carriage return, so the frame
        // needs at least kFormEndMin + 1 bytes.
        if (bytes.size() < size_t(kFormEndMin + 1) || bytes.back() != '\r')
            ev.errors.push_back("form frame does not end with a carriage return at 2052 or later");
        ev.fields.push_back(std::move(f));
        return ev;
    }
    for (const auto& rule : LayoutFor(cmd, bytes))
        DecodeField(rule, bytes, ev);
    // The trailer is the last cmd.trailer bytes. Only ecfif32's trailer is checked, because
    // fiskal32's holds whatever the driver's buffer held.
    ev.trailer = bytes.substr(bytes.size() - cmd.trailer);
    if (cmd.model == Model::Ecfif32 && ev.trailer != "00000")
        ev.errors.push_back("trailer \"" + Printable(ev.trailer) + "\" is not \"00000\"");
    if (cmd.model == Model::Fiskal32 && std::string(cmd.name) == "VendaItem") {
        // The description's length picks the code; a mismatch means the
        // driver chose the wrong form.
        size_t n = ev.Value("descr").size();
        // For example, a 20-character descr belongs with "36". Sent with "01", it only draws a
        // warning, and the fields still decode.
        bool ok = (ev.code == "01" && n <= 17) || (ev.code == "36" && n >= 18 && n <= 24) ||
                  (ev.code == "49" && n >= 25);
        if (!ok)
            ev.warnings.push_back("descr of " + std::to_string(n) + " characters sent with code " +
                                  ev.code);
    }
    return ev;
}

Decoder::Decoder(Model m, int idleMs, int formPauseMs)
    : model_(m), idleMs_(idleMs), formPauseMs_(formPauseMs) {}

// The shadow mirrors the fiskal32 driver's buffer: each frame overwrites its leading bytes and
// leaves the rest. known_ is the longest prefix the line has shown so far.
void Decoder::Overlay(const std::string& bytes) {
    if (model_ != Model::Fiskal32) return;
    if (shadow_.size() < bytes.size()) shadow_.resize(bytes.size(), '\0');
    shadow_.replace(0, bytes.size(), bytes);
    known_ = std::max(known_, bytes.size());
}

bool Decoder::ForeignSameLength(const CommandDef& other, const std::string& frame) const {
    // Before the line has shown what the buffer holds there (a driver that
    // talked to another printer before this one started), nothing tells.
    if (frame.size() > known_ || !OtherFrame(other, frame)) return false;
    // These are the five bytes that earlier frames left where this frame's trailer sits. If they
    // were "00000", the trailer may be fiskal32's leftover, so the frame is not taken as foreign.
    const size_t at = frame.size() - 5;
    std::string left = at < shadow_.size() ? shadow_.substr(at, 5) : "";
    left.resize(5, '\0');
    return left != "00000";
}

// An Unknown event takes its code from bytes 2-3 of the run; a Garbage event has no code.
void Decoder::FlushSkip(std::vector<Event>& out) {
    if (skip_.empty()) return;
    Event ev;
    ev.type = skipUnknown_ ? Event::Unknown : Event::Garbage;
    ev.bytes = skip_;
    if (skipUnknown_) ev.code = skip_.substr(2, 2);
    out.push_back(std::move(ev));
    skip_.clear();
    skipUnknown_ = false;
}

void Decoder::Run(std::vector<Event>& out) {
    while (!buf_.empty()) {
        // A lone ESC at the end may still become ESC 'f', so it counts as a possible frame start
        // until the next byte arrives.
        bool atStart = buf_[0] == ESC && (buf_.size() == 1 || buf_[1] == 'f');
        if (!skip_.empty() || !atStart) {
            // Skipping: up to the next ESC 'f' (an ESC at the end may start one).
            size_t from = skip_.empty() ? 1 : 0;
            if (skip_.empty()) skipUnknown_ = false;
            size_t i = from;
            for (; i < buf_.size(); ++i)
                if (buf_[i] == ESC && (i + 1 == buf_.size() || buf_[i + 1] == 'f')) break;
            skip_.append(buf_, 0, i);
            buf_.erase(0, i);
            // With fewer than two bytes left, the run may go on, so it stays in skip_ until more
            // bytes arrive or Tick flushes it.
            if (buf_.size() < 2) return; // nothing left, or a lone ESC to wait on
            FlushSkip(out);
            continue;
        }
        if (buf_.size() < 4) return;
        const CommandDef* cmd = FindCommand(model_, buf_.substr(2, 2));
        // Only the 4 header bytes go into skip_, marked as unknown. The next pass extends the run,
        // with from at 0, up to the next ESC 'f'.
        if (!cmd) {
            skip_ = buf_.substr(0, 4);
            skipUnknown_ = true;
            buf_.erase(0, 4);
            continue;
        }
        if (cmd->length == 0) {
            // Buffering of a form is capped at kFormMax; a longer one is reported as Incomplete
            // and dropped.
            if (buf_.size() > size_t(kFormMax)) {
                Event ev;
                ev.type = Event::Incomplete;
                ev.code = buf_.substr(2, 2);
                ev.cmd = cmd;
                ev.bytes = buf_;
                ev.errors.push_back("form frame longer than " + std::to_string(kFormMax) +
                                    " bytes");
                out.push_back(std::move(ev));
                buf_.clear();
            }
            return; // its end is a pause after the final carriage return
        }
        if (buf_.size() < size_t(cmd->length)) return;
        // The other model's longer frame of the same code: its bytes past
        // this model's length would otherwise pass for garbage.
        const CommandDef* other = FindCommand(OtherModel(model_), buf_.substr(2, 2));
        // For example, an ecfif32 line receives fiskal32's 195-byte code 15 frame, against its own
        // 194. When bytes 189-193 are not "00000" and no ESC 'f' follows offset 194, all 195 bytes
        // are refused as foreign.
        if (other && other->length > cmd->length && buf_.size() >= size_t(other->length)) {
            const std::string whole = buf_.substr(0, size_t(other->length));
            const bool ownTrailerBad =
                model_ == Model::Ecfif32 && whole.compare(size_t(cmd->length) - 5, 5, "00000") != 0;
            // The literal is split so that the hex escape does not absorb 'f', which is itself a
            // hex digit.
            const bool noFrameInside = whole.find("\x1b"
                                                  "f",
                                                  size_t(cmd->length)) == std::string::npos;
            if (noFrameInside &&
                (model_ == Model::Fiskal32 ? OtherFrame(*other, whole) : ownTrailerBad)) {
                out.push_back(OtherModelFrame(*cmd, *other, whole));
                buf_.erase(0, whole.size());
                continue;
            }
        }
        const std::string frame = buf_.substr(0, size_t(cmd->length));
        // Equal lengths are checked only on a fiskal32 line, where the shadow tells a real "00000"
        // trailer from leftovers in the buffer.
        if (model_ == Model::Fiskal32 && other && other->length == cmd->length &&
            ForeignSameLength(*other, frame))
            out.push_back(OtherModelFrame(*cmd, *other, frame));
        else
            out.push_back(DecodeFrame(*cmd, frame));
        // Records the frame just cut, so that later frames' trailer positions can be compared with
        // what it left behind.
        Overlay(frame);
        buf_.erase(0, cmd->length);
    }
}

// Tick runs first, so a pause before this chunk closes the earlier form or partial frame before
// the new bytes join buf_. A call with n == 0 is only a time check.
void Decoder::Feed(const char* p, size_t n, int64_t nowMs, std::vector<Event>& out) {
    Tick(nowMs, out);
    if (n == 0) return;
    buf_.append(p, n);
    last_ = nowMs;
    Run(out);
}

// Gives -1 when Idle() holds. A fiskal32 form whose last byte is a carriage return past
// kFormEndMin waits formPauseMs_ instead of idleMs_.
int64_t Decoder::Deadline() const {
    if (Idle()) return -1;
    if (skip_.empty() && IsForm(model_, buf_) && buf_.size() > size_t(kFormEndMin) &&
        buf_.back() == '\r')
        return last_ + formPauseMs_;
    return last_ + idleMs_;
}

void Decoder::Tick(int64_t nowMs, std::vector<Event>& out) {
    int64_t d = Deadline();
    if (d < 0 || nowMs < d) return;
    if (skip_.empty() && IsForm(model_, buf_) && buf_.size() > size_t(kFormEndMin) &&
        buf_.back() == '\r') {
        out.push_back(DecodeFrame(*FindCommand(model_, "48"), buf_));
        Overlay(buf_);
        buf_.clear();
        return;
    }
    // After the idle time, an open run, or buffered bytes that do not start with ESC 'f', go out
    // together as one Garbage or Unknown event.
    if (!skip_.empty() || buf_.size() < 2 || buf_[0] != ESC || buf_[1] != 'f') {
        if (skip_.empty()) skipUnknown_ = false;
        skip_ += buf_;
        buf_.clear();
        FlushSkip(out);
        return;
    }
    if (buf_.size() >= 4) {
        // The other model's shorter frame: all of it came, then the pause.
        const CommandDef* cmd = FindCommand(model_, buf_.substr(2, 2));
        const CommandDef* other = FindCommand(OtherModel(model_), buf_.substr(2, 2));
        // For example, ecfif32's 194-byte code 15 frame on a fiskal32 line never reaches
        // fiskal32's 195 bytes. Once idle, if it ends in "00000" and holds no NUL, it is refused
        // as foreign rather than reported as Incomplete.
        if (cmd && cmd->length > 0 && other && OtherFrame(*other, buf_)) {
            out.push_back(OtherModelFrame(*cmd, *other, buf_));
            buf_.clear();
            return;
        }
    }
    // Anything else pending is Incomplete. cmd stays null when the code is unknown or fewer than 4
    // bytes came.
    Event ev;
    ev.type = Event::Incomplete;
    ev.bytes = buf_;
    if (buf_.size() >= 4) {
        ev.code = buf_.substr(2, 2);
        ev.cmd = FindCommand(model_, ev.code);
    }
    out.push_back(std::move(ev));
    buf_.clear();
}

// Backslashes are doubled so that an escaped byte such as NUL, shown as "\x00", cannot be mistaken
// for literal text.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// For example, 65 gives "65 'A'", while space and control bytes give only the number.
std::string ByteName(int b) {
    b &= 0xFF;
    std::string s = std::to_string(b);
    if (b > 0x20 && b < 0x7F) s += std::string(" '") + char(b) + "'";
    return s;
}

// Two lowercase digits per byte: ESC 'f' gives "1b66".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace ecfemu
