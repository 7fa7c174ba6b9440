// Where the cheque layout's temporary copy lives, and how it is created.
#include <fcntl.h>

#include <vector>

#include "cheque_form_fixture.h"
#include "platform.h"

namespace {

using teste::Existe;
using teste::LeArquivo;

// Tests of PlatTempLayoutPath and PlatCreateTempFile on the scratch tree that Base sets up, where
// XDG_RUNTIME_DIR starts as raiz_/run and TMPDIR as raiz_/tmp.
class ChequeTemp : public teste::Base {
  protected:
    // Returns the path the platform picks for the layout copy. PlatTempLayoutPath returning 0
    // becomes an empty string, so the checks below use "" to mean the directory was refused.
    std::string Caminho() {
        char out[4096];
        if (!PlatTempLayoutPath(out, sizeof out)) return "";
        return out;
    }
    // The fallback directory the expected paths are built from: TMPDIR, then "ecf-" and the
    // effective user id. For uid 1000 this is tmp_/ecf-1000.
    std::string Privado() { return tmp_ + "/ecf-" + std::to_string(geteuid()); }
};

// A trailing slash on the runtime directory must not double the separator. Both run_ and run_ +
// "/" give run_/chqlay.ini.
TEST_F(ChequeTemp, RuntimeDirWhenItIsPrivate) {
    EXPECT_EQ(run_ + "/chqlay.ini", Caminho());
    xdg_.Define(run_ + "/");
    EXPECT_EQ(run_ + "/chqlay.ini", Caminho());
}

// A runtime directory that others could write, that is not a real
// directory, or that is not absolute is passed over for the private one.
TEST_F(ChequeTemp, UnsoundRuntimeDirFallsBackToTmpdir) {
    std::string link = raiz_ + "/link";
    ASSERT_EQ(0, symlink(run_.c_str(), link.c_str()));
    std::string grupo = raiz_ + "/grupo";
    ASSERT_EQ(0, mkdir(grupo.c_str(), 0700));
    ASSERT_EQ(0, chmod(grupo.c_str(), 0770));
    std::string arquivo = Arquivo("arquivo", "");
    // The empty string and the relative "run" cover the non-absolute case. link is a symlink to a
    // good directory, grupo has group write (0770), arquivo is a regular file, and the last path
    // does not exist.
    const std::string casos[] = {"", "run", link, grupo, arquivo, raiz_ + "/nao-existe"};
    for (const std::string& xdg : casos) {
        SCOPED_TRACE("XDG_RUNTIME_DIR=" + xdg);
        xdg_.Define(xdg);
        EXPECT_EQ(Privado() + "/chqlay.ini", Caminho());
    }
    // With the variable unset the fallback is used too. The directory is created on demand as a
    // real directory, not a link, with mode 0700.
    xdg_.Apaga();
    EXPECT_EQ(Privado() + "/chqlay.ini", Caminho());
    struct stat st;
    ASSERT_EQ(0, lstat(Privado().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST_F(ChequeTemp, UnsafePrivateDirIsRefused) {
    xdg_.Apaga();
    std::string outro = raiz_ + "/outro";
    ASSERT_EQ(0, mkdir(outro.c_str(), 0700));

    // The link points to a 0700 directory of our own and is still refused. This shows the check
    // looks at the link itself, not at its target.
    ASSERT_EQ(0, symlink(outro.c_str(), Privado().c_str()));
    EXPECT_EQ("", Caminho()) << "a symbolic link in place of the directory";
    ASSERT_EQ(0, unlink(Privado().c_str()));

    ASSERT_EQ(0, mkdir(Privado().c_str(), 0700));
    // mkdir's mode is reduced by the umask, so chmod is needed to get 0777 for certain.
    ASSERT_EQ(0, chmod(Privado().c_str(), 0777));
    EXPECT_EQ("", Caminho()) << "a directory that others can write";
    ASSERT_EQ(0, chmod(Privado().c_str(), 0700));
    // Once 0700 is restored, the same directory is accepted, so the refusal above came from the
    // mode alone.
    EXPECT_EQ(Privado() + "/chqlay.ini", Caminho());

    // Giving a directory to another uid and gid needs privilege, so this case runs only as root.
    if (Root()) { // only root can give a directory away
        ASSERT_EQ(0, chown(Privado().c_str(), 65534, 65534));
        EXPECT_EQ("", Caminho()) << "a directory of another user";
    }
}

// The size counts the terminating NUL. A buffer of exactly length+1 bytes returns 1, one byte less
// returns 0, and an 8-byte buffer is too small for any path here.
TEST_F(ChequeTemp, PathThatDoesNotFit) {
    char out[8];
    EXPECT_EQ(0, PlatTempLayoutPath(out, sizeof out));
    std::string certo = run_ + "/chqlay.ini";
    std::vector<char> justo(certo.size() + 1);
    EXPECT_EQ(1, PlatTempLayoutPath(justo.data(), justo.size()));
    EXPECT_EQ(certo, justo.data());
    EXPECT_EQ(0, PlatTempLayoutPath(justo.data(), justo.size() - 1));
}

// An existing 0644 file with longer contents is truncated, leaving only "new\n". The stream can be
// both written and read back, and its descriptor has FD_CLOEXEC set.
TEST_F(ChequeTemp, CreateTruncatesAndKeepsItPrivate) {
    std::string path = Arquivo("chqlay.ini", "old contents that are longer\n", 0644);
    FILE* f = PlatCreateTempFile(path.c_str());
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << "a child process must not inherit it";
    fputs("new\n", f);
    rewind(f);
    char linha[32] = {};
    ASSERT_NE(nullptr, fgets(linha, sizeof linha, f)); // opened for reading too
    EXPECT_STREQ("new\n", linha);
    fclose(f);
    EXPECT_EQ("new\n", LeArquivo(path));

    // A file that did not exist before is created with mode 0600.
    std::string novo = raiz_ + "/novo.ini";
    f = PlatCreateTempFile(novo.c_str());
    ASSERT_NE(nullptr, f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(0, stat(novo.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// A symlink at the path makes creation fail and leaves the target's contents unchanged. A dangling
// link must not cause its target to be created.
TEST_F(ChequeTemp, CreateDoesNotFollowASymlink) {
    std::string alvo = Arquivo("alvo.txt", "keep me\n");
    std::string link = raiz_ + "/chqlay.ini";
    ASSERT_EQ(0, symlink(alvo.c_str(), link.c_str()));
    EXPECT_EQ(nullptr, PlatCreateTempFile(link.c_str()));
    EXPECT_EQ("keep me\n", LeArquivo(alvo));

    std::string pendente = raiz_ + "/pendente.ini";
    ASSERT_EQ(0, symlink((raiz_ + "/criado-pelo-link").c_str(), pendente.c_str()));
    EXPECT_EQ(nullptr, PlatCreateTempFile(pendente.c_str()));
    EXPECT_FALSE(Existe(raiz_ + "/criado-pelo-link"));
}

} // namespace
