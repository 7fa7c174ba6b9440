/*
 * Looks up models, exports, parameters, result codes and status bytes in the generated catalog by
 * plain linear scans, returning pointers into the catalog's own arrays, or null when nothing
 * matches. FieldWidth chains FindExport and FindParam, then prefers a width listed for the reading
 * type over the parameter's general width.
 */
#include "catalog.h"

#include <cstring>

namespace ecf {

const char* ModelName(Model m) {
    return m == Model::Fiskal32 ? "fiskal32" : "ecfif32";
}

bool ParseModel(const std::string& name, Model* out) {
    for (Model m : {Model::Fiskal32, Model::Ecfif32})
        if (name == ModelName(m)) return *out = m, true;
    return false;
}

const Export* FindExport(Model m, const std::string& name) {
    const Catalog& c = CatalogOf(m);
    for (int i = 0; i < c.exportCount; ++i)
        if (name == c.exports[i].name) return &c.exports[i];
    return nullptr;
}

const Param* FindParam(const Export& e, const std::string& name) {
    for (int i = 0; i < e.paramCount; ++i)
        if (name == e.param[i].name) return &e.param[i];
    return nullptr;
}

const Code* FindCode(Model m, int value) {
    const Catalog& c = CatalogOf(m);
    for (int i = 0; i < c.codeCount; ++i)
        if (c.codes[i].value == value) return &c.codes[i];
    return nullptr;
}

const StatusByte* FindStatus(Model m, int value) {
    const Catalog& c = CatalogOf(m);
    for (int i = 0; i < c.statusCount; ++i)
        if (c.status[i].value == value) return &c.status[i];
    return nullptr;
}

bool IsCommand(const Export& e) {
    return e.code[0] != '\0';
}

int FieldWidth(Model m, const std::string& exportName, const std::string& param, char tipo) {
    const Export* e = FindExport(m, exportName);
    const Param* p = e ? FindParam(*e, param) : nullptr;
    if (!p) return 0;
    // widthByTipo is read as pairs of a tipo character and a single width digit. For example, with
    // "0624" and tipo '2', the pair "06" is passed over and "24" gives '4' - '0' = 4. A tipo that
    // is not listed falls through to p->width, and an odd trailing character is ignored.
    if (tipo)
        for (const char* w = p->widthByTipo; w[0] && w[1]; w += 2)
            if (w[0] == tipo) return w[1] - '0';
    return p->width;
}

} // namespace ecf
