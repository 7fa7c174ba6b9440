// Whether the exports hold the line's lock: with the lock held here, a call
// that takes it cannot return (the port is closed, so it would return at
// once); released, it does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calls.h"
#include "platform.h"

namespace robust {

using Chamadas = std::vector<std::pair<std::string, std::function<void()>>>;

// Every row of a command table, called with empty arguments.
template <class Api> Chamadas DaTabela(const Api& api, const std::vector<Comando<Api>>& tabela) {
    Chamadas out;
    for (const Comando<Api>& c : tabela)
        out.push_back({c.nome, [&api, &c] {
                           Chamada ch;
                           c.chama(api, ch);
                       }});
    return out;
}

// The names of the calls that returned while the line was held elsewhere.
inline std::vector<std::string> SemEsperar(const Chamadas& chamadas) {
    std::vector<std::string> out;
    for (const auto& c : chamadas) {
        PlatLineLock();
        std::atomic<bool> fim{false};
        std::thread t([&c, &fim] {
            c.second();
            fim = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fim) out.push_back(c.first);
        PlatLineUnlock();
        t.join();
    }
    return out;
}

inline std::set<std::string> Nomes(const Chamadas& chamadas) {
    std::set<std::string> out;
    for (const auto& c : chamadas)
        out.insert(c.first);
    return out;
}

#define ROBUST_NOME(nome, args) #nome,
inline std::set<std::string> ExportsFiskal32() {
    return {ROBUST_FISKAL32_EXPORTS(ROBUST_NOME)};
}
inline std::set<std::string> ExportsEcfif32() {
    return {ROBUST_ECFIF32_EXPORTS(ROBUST_NOME) "VersaoBiblioteca"};
}
#undef ROBUST_NOME

} // namespace robust
