// Endurance run: a long stream of commands with random arguments through the
// real .so files (dlopen) against the printer emulator, with faults mixed in.
// Every frame the emulator decodes must be the one the call asked for, every
// result the documented one for the reply the emulator logged, and nothing
// of one exchange may reach the next. Then the port is opened and closed
// over and over, and the library unloaded, with no descriptor left behind.
// Leaks are for the sanitizer build (LeakSanitizer runs at exit) or valgrind.
//
//   endurance [--lib fiskal32|ecfif32|both] [--commands N] [--cycles M]
//             [--seed S] [--fault-rate P]
// N commands and M open/close cycles for each library. Exit status 0 when
// everything agreed; the figures go to standard output.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "calls.h"
#include "emulator_harness.h"

namespace {

using robust::Chamada;

// Defaults used unless main overrides them: both libraries, 2000 commands and 100 open/close
// cycles for each, seed 1, and a fault on about 5% of the commands.
struct Opcoes {
    std::string lib = "both";
    long comandos = 2000;
    long ciclos = 100;
    unsigned semente = 1;
    double taxaFalhas = 0.05;
};

// Counts the entries of /proc/self/fd. The count includes "." and ".." and the descriptor opendir
// itself holds, so only the difference between two counts means anything. It returns 0 if the
// directory cannot be opened.
int Descritores() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Seconds on the monotonic clock; only differences between two readings are used.
double Agora() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one library's run counted.
struct Placar {
    // comandos counts every call made; quadros counts the frames decoded and checked; semQuadro
    // counts the calls that send no frame.
    long comandos = 0, quadros = 0, semQuadro = 0, falhas = 0, erros = 0, ciclos = 0;
    long formularios = 0, capturas = 0, cheques = 0;
    // porFalha is keyed by the fault kind (the rule's text before ':', or "garbage"). porResultado
    // is keyed by the value each call returned.
    std::map<std::string, long> porFalha;
    std::map<int, long> porResultado;
    double segundos = 0, maisLento = 0;
    std::string lento; // the slowest command
    long acimaDe1s = 0;
    int fdAntes = 0, fdDepois = 0, fdDescarga = 0;
};

// One run against one library. Every random choice (command, arguments, nulls, faults) is drawn
// from rng_, which is seeded from --seed. A seed therefore repeats the same choices as long as the
// draws in between happen in the same order.
class Corrida {
  public:
    Corrida(bool fiskal, const Opcoes& o) : fiskal_(fiskal), o_(o), rng_(o.semente) {}

    bool Roda(Placar* p);

  private:
    std::string Texto(size_t max);
    void Argumentos(const std::string& nome, int slots, Chamada* c);
    bool Um(Placar* p, long i);
    // Reports a mismatch on stderr and counts it. It returns true while fewer than 20 have been
    // seen. Roda's loops also stop at 20.
    bool Falha(const std::string& msg) {
        std::fprintf(stderr, "endurance %s: %s\n", fiskal_ ? "fiskal32" : "ecfif32", msg.c_str());
        return ++erros_ < 20; // enough to see a pattern
    }

    bool fiskal_;
    Opcoes o_;
    std::mt19937 rng_;
    // dlopen handle, held from the start of Roda until its dlclose.
    void* so_ = nullptr;
    // Only one of F_ and E_ is loaded, the one fiskal_ selects.
    robust::Fiskal32Api F_;
    robust::Ecfif32Api E_;
    emutest::Emulator emu_;
    std::string dir_, layout_, form_, captura_;
    long erros_ = 0;
};

// Random text of 0 to `max` bytes: mostly printable, with bytes 0x80-0xFF
// and control characters mixed in (never NUL: a C string cannot hold it).
std::string Corrida::Texto(size_t max) {
    std::uniform_int_distribution<size_t> len(0, max);
    // tipo 0-6 picks a printable byte (70%), 7-8 a high byte (20%), 9 a control byte 1-0x1F (10%).
    std::uniform_int_distribution<int> tipo(0, 9), imp(0x20, 0x7E), alto(0x80, 0xFF), ctl(1, 0x1F);
    std::string s(len(rng_), ' ');
    for (char& c : s) {
        const int t = tipo(rng_);
        c = (char)(t < 7 ? imp(rng_) : t < 9 ? alto(rng_) : ctl(rng_));
    }
    return s;
}

void Corrida::Argumentos(const std::string& nome, int slots, Chamada* c) {
    std::uniform_int_distribution<int> d100(0, 99);
    for (int i = 0; i < slots; i++)
        c->slots.push_back(Texto(d100(rng_) < 10 ? 600 : 40));
    if (nome == "LeRegistradores") { // mostly registers the printer has
        char r[8];
        // d100 % 15 is 0..14, so the register is "00" to "14".
        std::snprintf(r, sizeof r, "%02d", d100(rng_) % 15);
        c->slots[0] = r;
    } else if (nome == "LeituraMemFiscal") {
        // A capture (ecfif32 modes 2 and 3) now and then; fiskal32 reads
        // print on paper.
        const int m = d100(rng_);
        // For fiskal32, m 0-49 gives "2", 50-59 "0", 60-79 "1", and 80-99 keeps the random text.
        // For ecfif32, "2" needs m below 10, so 10-59 gives "0".
        c->slots[0] = m < (fiskal_ ? 50 : 10) ? "2" : m < 60 ? "0" : m < 80 ? "1" : c->slots[0];
    } else if (nome == "ImprimeCheque") {
        const int b = d100(rng_);
        // 45% "001", 45% "ABC", and 10% keeps the random text.
        c->slots[4] = b < 45 ? "001" : b < 90 ? "ABC" : c->slots[4];
    } else if (nome == "AvancoLinha" || nome == "ConfiguraDocFiscal" ||
               nome == "EspacamentoLinhas") {
        // The range reaches past 32-bit int in both directions. A right shift of 0 to 31 bits
        // spreads the magnitudes, for example 3000000000 >> 31 is 1.
        std::uniform_int_distribution<long long> n(-3000000000LL, 3000000000LL);
        for (auto& s : c->slots)
            if (d100(rng_) < 70) s = std::to_string(n(rng_) >> (d100(rng_) % 32));
    }
    // About 3% of calls get a random mask in nulos.
    if (d100(rng_) < 3) c->nulos = (unsigned)rng_(); // null pointers, read as empty
    // The cheque layout for ImprimeCheque; the capture path for every other command.
    c->arquivo = nome == "ImprimeCheque" ? layout_ : captura_;
}

bool Corrida::Roda(Placar* p) {
    const char* caminho = fiskal_ ? FISKAL32_SO : ECFIF32_SO;
    p->fdAntes = Descritores();
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call. Carrega then
    // fills the API table.
    so_ = dlopen(caminho, RTLD_NOW | RTLD_LOCAL);
    if (!so_ || !(fiskal_ ? robust::Carrega(so_, &F_) : robust::Carrega(so_, &E_)))
        return Falha(std::string("cannot load ") + caminho), false;
    if (!emu_.Start(fiskal_ ? "fiskal32" : "ecfif32", {"--burst", "512:1", "--lenient"}))
        return Falha("the emulator did not start"), false;
    dir_ = emu_.dir();
    layout_ = dir_ + "/layout.ini";
    form_ = dir_ + "/form.txt";
    captura_ = dir_ + "/captura.txt";
    // The layout and form files go into the emulator's directory. Failure to create them is not
    // checked here.
    if (FILE* f = std::fopen(layout_.c_str(), "wb")) {
        std::fputs(robust::LayoutCheque(), f);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(form_.c_str(), "wb")) {
        std::fputs("CAMPO 1\nCAMPO 2\n", f);
        std::fclose(f);
    }
    // IniciaImpressora takes a non-const char*, so this points into the buffer of the emulator's
    // path string.
    char* porta = &const_cast<std::string&>(emu_.path())[0];
    const int aberta = fiskal_ ? F_.IniciaImpressora(porta) : E_.IniciaImpressora(porta);
    // A port that will not open ends the run before any command is made.
    if (aberta != 0) return Falha("IniciaImpressora: " + std::to_string(aberta)), false;

    const double t0 = Agora();
    double marca = t0;
    // Um's return value is ignored; the loop itself stops once erros_ reaches 20.
    for (long i = 0; i < o_.comandos && erros_ < 20; i++) {
        Um(p, i);
        // With ENDURANCE_TRACE set, the time taken by each block of 5000 commands goes to stderr.
        if (getenv("ENDURANCE_TRACE") && i % 5000 == 4999) {
            std::fprintf(stderr, "%ld: %.1f s\n", i + 1, Agora() - marca);
            marca = Agora();
        }
    }
    p->segundos = Agora() - t0;

    // Open and close, each time with a command between.
    const int fd0 = Descritores();
    for (long i = 0; i < o_.ciclos && erros_ < 20; i++) {
        const int f = fiskal_ ? F_.FinalizaImpressora() : E_.FinalizaImpressora();
        const int a = fiskal_ ? F_.IniciaImpressora(porta) : E_.IniciaImpressora(porta);
        const int s = fiskal_ ? F_.StatusImpressora() : E_.StatusImpressora();
        // A healthy cycle returns 0 from both calls, and status 0 for fiskal32 or 33 for ecfif32.
        // A failing cycle is logged and the loop goes on.
        if (f != 0 || a != 0 || s != (fiskal_ ? 0 : 33))
            Falha("open/close cycle " + std::to_string(i) + ": " + std::to_string(f) + " " +
                  std::to_string(a) + " " + std::to_string(s));
        p->ciclos++;
    }
    emu_.Skip();
    if (Descritores() != fd0)
        Falha("descriptors " + std::to_string(fd0) + " before the cycles, " +
              std::to_string(Descritores()) + " after");

    // Unloading with the port open closes it.
    dlclose(so_);
    so_ = nullptr;
    emu_.Stop();
    // fdAntes was taken before dlopen and before the emulator started, and both are gone now.
    // Equal counts mean neither the library nor the emulator left a descriptor open.
    p->fdDescarga = Descritores();
    if (p->fdDescarga != p->fdAntes)
        Falha("descriptors " + std::to_string(p->fdAntes) + " before loading, " +
              std::to_string(p->fdDescarga) + " after unloading with the port open");
    p->erros = erros_;
    return erros_ == 0;
}

// Makes one random call and checks it against the emulator's record. It returns Falha's value on a
// mismatch and true otherwise.
bool Corrida::Um(Placar* p, long i) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> d100(0, 99);
    const long n =
        fiskal_ ? (long)robust::ComandosFiskal32().size() : (long)robust::ComandosEcfif32().size();
    // Now and then an export that is not in the tables.
    const int raro = d100(rng_);
    // Only when raro is 0 and i is a multiple of 7, roughly one call in 700. v is prefilled with
    // 'x'. fiskal32 must return 0, and ecfif32 must return the very buffer it was given.
    if (raro == 0 && i % 7 == 0) {
        char v[64];
        std::memset(v, 'x', sizeof v);
        if (fiskal_ ? F_.VersaoBiblioteca(v) != 0 : E_.VersaoBiblioteca(v) != v)
            Falha("VersaoBiblioteca");
        p->comandos++;
        p->semQuadro++;
        return true;
    }
    // fiskal32 only, when raro is 1 and i is a multiple of 20. The emulator must log code "48"
    // with no errors.
    if (fiskal_ && raro == 1 && i % 20 == 0) { // the form: the printer waits for a pause
        const int r = F_.ConfiguraCamposNF(&form_[0]);
        emutest::Json rec = emu_.Next();
        if (r != 0 || rec["code"].s != "48" || !rec["errors"].a.empty())
            Falha("ConfiguraCamposNF: " + std::to_string(r) + " " + rec["hex"].s);
        p->comandos++;
        p->quadros++;
        p->formularios++;
        return true;
    }

    const long k = std::uniform_int_distribution<long>(0, n - 1)(rng_);
    const char* nome =
        fiskal_ ? robust::ComandosFiskal32()[k].nome : robust::ComandosEcfif32()[k].nome;
    const int slots =
        fiskal_ ? robust::ComandosFiskal32()[k].slots : robust::ComandosEcfif32()[k].slots;
    const int resposta =
        fiskal_ ? robust::ComandosFiskal32()[k].resposta : robust::ComandosEcfif32()[k].resposta;
    Chamada c;
    Argumentos(nome, slots, &c);
    char valor[32];
    // Prefilled with 'x' so that the check at the end can tell exactly which bytes the call wrote.
    std::memset(valor, 'x', sizeof valor);
    c.saida = valor;

    // A fault on this command now and then.
    std::string falha;
    const std::string nomeStr = nome;
    // ecfif32 captures get no fault and always expect 33.
    const bool captura = !fiskal_ && nomeStr == "LeituraMemFiscal" && robust::Captura(c);
    if (u(rng_) < o_.taxaFalhas && !captura) {
        // The short-reply fault (tipo 5) is drawn only for commands whose reply is longer than one
        // byte.
        const int tipo = d100(rng_) % (resposta > 1 ? 6 : 5);
        char regra[64];
        switch (tipo) {
        case 0:
            // Maps 0..99 onto 0..255, for example 50 gives 50*255/99 = 128.
            std::snprintf(regra, sizeof regra, "status:%d", d100(rng_) * 255 / 99);
            break;
        case 1:
            std::snprintf(regra, sizeof regra, "long:%d", 1 + d100(rng_));
            break;
        case 2:
            std::snprintf(regra, sizeof regra, "trickle:%d", 1 + d100(rng_) % 8);
            break;
        case 3:
            // Gives "delay:0.00" through "delay:0.04".
            std::snprintf(regra, sizeof regra, "delay:0.0%d", d100(rng_) % 5);
            break;
        case 4: // garbage: a stray status and bytes behind it
            std::snprintf(regra, sizeof regra, "status:%d", 128 + d100(rng_));
            break;
        default:
            std::snprintf(regra, sizeof regra, "short:%d", 1 + d100(rng_) % 20);
            break;
        }
        falha = regra;
        // Every code, since the frame's code is the command's own.
        const std::string r = emu_.Control("fault *:" + falha);
        if (tipo == 4) emu_.Control("fault *:long:12");
        if (r != "ok") Falha("fault " + falha + ": " + r);
        p->falhas++;
        // For example "trickle:3" is counted under "trickle".
        p->porFalha[tipo == 4 ? "garbage" : falha.substr(0, falha.find(':'))]++;
    }

    if (captura) p->capturas++;
    if (nomeStr == "ImprimeCheque") p->cheques++;
    const double t = Agora();
    const int r = fiskal_ ? robust::ComandosFiskal32()[k].chama(F_, c)
                          : robust::ComandosEcfif32()[k].chama(E_, c);
    const double dt = Agora() - t;
    p->comandos++;
    p->porResultado[r]++;
    // Clearing the fault here keeps it from reaching the next exchange.
    if (!falha.empty()) emu_.Control("clear");
    if (dt > 1) p->acimaDe1s++;
    // Calls with an injected delay are left out of the slowest-call record.
    if (dt > p->maisLento && (falha.empty() || falha.compare(0, 5, "delay") != 0)) {
        p->maisLento = dt;
        p->lento = std::string(nome) + " #" + std::to_string(i) +
                   (falha.empty() ? "" : " [fault " + falha + "]");
    }

    const std::string onde = std::string(nome) + " #" + std::to_string(i) +
                             (falha.empty() ? "" : " [fault " + falha + "]");
    // When PosicoesCheque rejects the bank, fiskal32 must return 11. No emulator record is read
    // for this call.
    if (fiskal_ && nomeStr == "ImprimeCheque" &&
        !robust::PosicoesCheque(c.Nulo(4) ? "" : c.Slot(4), &c.args)) {
        if (r != 11) Falha(onde + ": " + std::to_string(r) + " for an unknown bank");
        p->semQuadro++;
        return true;
    }
    // The next logged record must be this call's frame; anything else is a mismatch.
    emutest::Json rec = emu_.Next();
    const std::string quadro = emutest::Unhex(rec["hex"].s);
    if (rec["event"].s != "frame")
        return Falha(onde + ": the emulator logged " + rec["event"].s + " " + rec["hex"].s);
    const std::string erro = robust::CheckFrame(
        fiskal_ ? ecfemu::Model::Fiskal32 : ecfemu::Model::Ecfif32, nome, c.args, quadro);
    if (!erro.empty()) return Falha(onde + ": " + erro);
    p->quadros++;

    // The result the reply the printer sent calls for.
    const std::string reply = emutest::Unhex(rec["reply"].s);
    // Example: resposta 1 and reply "\x21" give 33. A reply shorter than resposta gives 6
    // (fiskal32, empty reply), 12 (fiskal32, partial reply) or 10 (ecfif32).
    int esperado;
    if (captura)
        esperado = 33;
    else if ((int)reply.size() < resposta)
        esperado = fiskal_ ? (reply.empty() ? 6 : 12) : 10;
    else
        esperado = (signed char)reply[0];
    if (r != esperado)
        return Falha(onde + ": returned " + std::to_string(r) + ", the reply " + rec["reply"].s +
                     " calls for " + std::to_string(esperado));
    // fiskal32 on success copies reply bytes 1..21 up to the first NUL, padded with NULs to 22.
    // ecfif32 on 33 copies bytes 1..21 plus one NUL. The last 10 bytes must stay 'x', and any
    // other result must leave all 32 untouched.
    if (resposta == 22) {
        std::string v(32, 'x');
        if (fiskal_ && r == 0) {
            std::string reg = reply.substr(1, 21);
            reg = reg.substr(0, reg.find('\0'));
            v.replace(0, 22, reg + std::string(22 - reg.size(), '\0'));
        } else if (!fiskal_ && r == 33) {
            v.replace(0, 22, reply.substr(1, 21) + '\0');
        }
        if (std::string(valor, sizeof valor) != v)
            return Falha(onde + ": valor " + emutest::Hex(std::string(valor, sizeof valor)));
    }
    return true;
}

// Prints one library's figures. The rate is 0 when no time was measured.
void Relata(const char* lib, const Placar& p, const Opcoes& o) {
    std::printf("%s: %ld calls in %.1f s (%.0f a second): %ld frames decoded and checked, %ld "
                "calls that send none (version, cheques for unknown banks)\n",
                lib, p.comandos, p.segundos, p.segundos > 0 ? p.comandos / p.segundos : 0.0,
                p.quadros, p.semQuadro);
    std::printf("%s: slowest call %.3f s (%s), %ld over 1 s\n", lib, p.maisLento, p.lento.c_str(),
                p.acimaDe1s);
    std::printf("%s: among them %ld cheques, %ld forms, %ld fiscal memory captures\n", lib,
                p.cheques, p.formularios, p.capturas);
    std::printf("%s: %ld faults survived:", lib, p.falhas);
    for (auto& f : p.porFalha)
        std::printf(" %s %ld", f.first.c_str(), f.second);
    std::printf("\n%s: results:", lib);
    for (auto& r : p.porResultado)
        std::printf(" %d:%ld", r.first, r.second);
    std::printf("\n%s: %ld open/close cycles; descriptors %d before loading, %d after unloading "
                "with the port open\n",
                lib, p.ciclos, p.fdAntes, p.fdDescarga);
    std::printf("%s: %ld mismatches (seed %u)\n", lib, p.erros, o.semente);
}

} // namespace

// An unknown flag, or a flag without its value, prints the usage and exits with 2.
int main(int argc, char** argv) {
    Opcoes o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--lib" && v)
            o.lib = argv[++i];
        else if (a == "--commands" && v)
            o.comandos = std::atol(argv[++i]);
        else if (a == "--cycles" && v)
            o.ciclos = std::atol(argv[++i]);
        else if (a == "--seed" && v)
            o.semente = (unsigned)std::atol(argv[++i]);
        else if (a == "--fault-rate" && v)
            o.taxaFalhas = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: endurance [--lib fiskal32|ecfif32|both] [--commands N] "
                                 "[--cycles M] [--seed S] [--fault-rate P]\n");
            return 2;
        }
    }
    bool ok = true;
    for (const char* lib : {"fiskal32", "ecfif32"}) {
        // A --lib value that matches neither name skips both runs.
        if (o.lib != "both" && o.lib != lib) continue;
        Placar p;
        Corrida c(std::string(lib) == "fiskal32", o);
        // Roda comes first in the expression, so every library runs even after an earlier one
        // failed.
        ok = c.Roda(&p) && ok;
        // Reported even when Roda stopped early; the figures are then partial.
        Relata(lib, p, o);
    }
    std::printf("endurance: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
