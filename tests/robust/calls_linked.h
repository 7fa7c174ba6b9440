// The call tables' function pointers from the library linked into the
// program: include after fiskal32.h or ecfif32.h (one of them).
#pragma once

#include "calls.h"

namespace robust {

#define ROBUST_LIGA(nome, args) api.nome = &::nome;

#ifdef FISKAL32_H
inline Fiskal32Api LigaFiskal32() {
    Fiskal32Api api;
    ROBUST_FISKAL32_EXPORTS(ROBUST_LIGA)
    return api;
}
#endif

#ifdef ECFIF32_H
inline Ecfif32Api LigaEcfif32() {
    Ecfif32Api api;
    ROBUST_ECFIF32_EXPORTS(ROBUST_LIGA)
    api.VersaoBiblioteca = &::VersaoBiblioteca;
    return api;
}
#endif

#undef ROBUST_LIGA

} // namespace robust
