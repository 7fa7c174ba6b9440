"""The description's checks: they pass on the tree and see each kind of drift."""
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FILES = ["api/fiskal32.json", "api/ecfif32.json", "fiskal32/fiskal32.def", "ecfif32/ecfif32.def",
         "include/fiskal32.h", "include/ecfif32.h", "bindings/pascal/fiskal32.pas", "bindings/pascal/ecfif32.pas",
         "bindings/vb/fiskal32.bas", "bindings/vb/ecfif32.bas"]


def run(*args):
    return subprocess.run([sys.executable] + list(args), capture_output=True, text=True)


def test_generated_files_are_current():
    r = run(os.path.join(HERE, "generate.py"), "--check")
    assert r.returncode == 0, r.stdout + r.stderr


def test_tables_agree():
    r = run(os.path.join(HERE, "check.py"), ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("path,old,new,complaint", [
    ("fiskal32/fiskal32.def", "Pagamento@8 @7", "Pagamento@8 @41", "Pagamento is ordinal 41"),
    ("ecfif32/ecfif32.def", "Pagamento@16", "Pagamento@12", "with 3 parameters"),
    ("ecfif32/ecfif32.def", "    Comando48 = Comando48@4 @36\n", "", "Comando48 missing"),
    ("include/fiskal32.h", "CarregaCliche(char vasil", "CarregaCliche(char* vasil", "CarregaCliche takes"),
    ("include/ecfif32.h", "char* ECFIF32_CALL VersaoBiblioteca", "int ECFIF32_CALL VersaoBiblioteca",
     "VersaoBiblioteca returns int"),
    ("include/ecfif32.h", "regist, char* valor)", "regist, const char* valor)",
     "output valor is const"),
    ("bindings/pascal/fiskal32.pas", "AvancoLinha(estacao, linhas: LongInt)",
     "AvancoLinha(estacao: LongInt; linhas: PAnsiChar)", "AvancoLinha"),
    ("bindings/pascal/ecfif32.pas", "function Comando41(campo1, campo2, campo3", "function Comando41(campo1, campo2",
     "Comando41"),
    ("bindings/vb/ecfif32.bas", "PtrSafe Function VersaoBiblioteca", "Function VersaoBiblioteca",
     "(VBA7): VersaoBiblioteca"),
    ("bindings/vb/fiskal32.bas", 'Public Declare Function AbreGaveta Lib "fiskal32.dll" () As Long\r\n', "",
     "(VB6): AbreGaveta missing"),
    ("bindings/vb/fiskal32.bas", "ByVal tipo As Long) As Long", "ByVal tipo As Integer) As Long",
     "ConfiguraDocFiscal"),
    ("api/fiskal32.json", '"kind": "amount"', '"kind": "money"', "unknown kind money"),
    # The header comments' field widths, held against the description.
    ("include/fiskal32.h", "@param preco [9] unit price", "@param preco [8] unit price",
     "VendaItem preco: width [8] in the comment, [9] in the description"),
    ("include/ecfif32.h", "@param linhas [>2] the number", "@param linhas the number",
     "AvancoLinha linhas: the comment gives no width"),
    ("include/ecfif32.h", " * @param c [1] one character.\n * @param oper [8] operator.\n",
     " * @param oper [8] operator.\n", "CancelaCupom c: no @param"),
    ("include/fiskal32.h", "@param estacao not used.", "@param estacao [1] not used.",
     "AvancoLinha estacao: the comment gives a width [1] to a parameter that is not sent"),
    ("include/fiskal32.h", "a buffer of at least 22 bytes", "a buffer of at least 21 bytes",
     "LeRegistradores valor: the comment does not give the buffer's size, 22 bytes"),
    ("include/ecfif32.h", "/**\n * Closes the receipt", "/*\n * Closes the receipt",
     "FechaCupom has no comment of its own"),
    # The status bytes.
    ("api/fiskal32.json", '{"value": 112, "name": "POUCO_PAPEL"', '{"value": 256, "name": "POUCO_PAPEL"',
     "status 256: the value is not a byte"),
    ("api/fiskal32.json", '{"value": 112, "name": "POUCO_PAPEL"', '{"value": -1, "name": "POUCO_PAPEL"',
     "status -1: the value is not a byte"),
    ("api/fiskal32.json", '{"value": 112, "name": "POUCO_PAPEL"', '{"value": true, "name": "POUCO_PAPEL"',
     "status True: the value is not a byte"),
    ("api/ecfif32.json", '{"value": 112, "name": "POUCO_PAPEL"', '{"value": 109, "name": "POUCO_PAPEL"',
     "status 109: the byte is in the table twice"),
    ("api/ecfif32.json", '"name": "POUCO_PAPEL"', '"name": "MEMORIA_QUASE_CHEIA"',
     "the name MEMORIA_QUASE_CHEIA is in the table twice"),
    ("api/fiskal32.json", '"name": "POUCO_PAPEL", "carriedOut": true', '"name": "POUCO_PAPEL", "carriedOut": 1',
     "status 112: carriedOut 1 is not true or false"),
    ("api/fiskal32.json", '"name": "POUCO_PAPEL", "carriedOut": true', '"name": "POUCO_PAPEL", "carriedout": true',
     "status 112: unknown key carriedout"),
    ("api/ecfif32.json", '"condition": "paper-low"', '"condition": "paper-short"',
     "status 112: unknown condition 'paper-short'"),
    ("api/ecfif32.json", '{"value": 33, "name": "SUCESSO", "carriedOut": true',
     '{"value": 33, "name": "SUCESSO", "carriedOut": false', "the success value 33 is not carried out"),
    ("api/fiskal32.json", '    {"value": 0, "name": "OK", "carriedOut": true, "meaning": "done"},\n', "",
     "the success value 0 is not in the table"),
    ("api/ecfif32.json", '{"value": 63, "name": "QUADRO_RECUSADO"', '{"value": 10, "name": "QUADRO_RECUSADO"',
     "status 10: also the library's result code 10"),
])
def test_drift_is_reported(tmp_path, path, old, new, complaint):
    for rel in FILES:
        os.makedirs(tmp_path / os.path.dirname(rel), exist_ok=True)
        shutil.copy(os.path.join(ROOT, rel), tmp_path / rel)
    with open(tmp_path / path, encoding="utf-8", newline="") as f:
        text = f.read()
    assert old in text
    with open(tmp_path / path, "w", encoding="utf-8", newline="") as f:
        f.write(text.replace(old, new, 1))
    r = run(os.path.join(HERE, "check.py"), str(tmp_path))
    assert r.returncode == 1 and complaint in r.stdout, r.stdout
