// The Debian package as CPack builds it from this build tree (CTest's package_build; scripts/package does
// the same in a build of its own): its files and their modes, its conffile, its dependencies, its maintainer scripts, its unit as
// systemd-analyze sees it, and the binary extracted from it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ejecutar.hpp"
#include "servicio/version.hpp"
#include "test_db.hpp"

using testsupport::Ejecutar;
using testsupport::Salida;
using testsupport::TestEnv;
namespace fs = std::filesystem;

namespace {

// These are the paths on an installed system; the tests put raiz_ in front to reach the extracted
// copies.
const std::string kBinario = "/usr/bin/flespi-ingest";
const std::string kUnidad = "/usr/lib/systemd/system/flespi-ingest.service";
const std::string kConfiguracion = "/etc/flespi-ingest/flespi-ingest.env";

// A file that cannot be opened reads as an empty string, with no error.
std::string Leer(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty element, while blank lines in between are kept.
std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Values of a unit file's "Key=" lines.
std::vector<std::string> Valores(const std::string& unidad, const std::string& clave) {
  // The "=" is part of the prefix, so asking for "Environment" does not return the
  // "EnvironmentFile" lines. A repeated key gives one element per line, in file order, whatever
  // section it is in.
  std::vector<std::string> out;
  for (const auto& l : Lineas(unidad)) {
    if (l.starts_with(clave + "=")) out.push_back(l.substr(clave.size() + 1));
  }
  return out;
}

// The package path, the scratch directory and the extraction's result are static, so all the tests
// of a process share them. The tests write only under dir_, each in places of its own, and leave
// the extracted tree as it is.
class PaqueteDeb : public ::testing::Test {
 protected:
  // The package comes from CTest's package_build; each test process extracts it once.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/flespi-deb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // directory_iterator throws on a missing directory. With this check deb_ just stays empty, and
    // SetUp fails each test with a hint on how to run it.
    if (fs::is_directory(FLESPI_TEST_DEB_DIR)) {
      for (const auto& e : fs::directory_iterator(FLESPI_TEST_DEB_DIR)) {
        if (e.path().extension() == ".deb") deb_ = e.path().string();
      }
    }
    raiz_ = dir_ + "/root";
    // The result is kept rather than checked here, so that SetUp can show dpkg-deb's own error in
    // every test.
    if (!deb_.empty()) extraccion_ = Ejecutar({"dpkg-deb", "-x", deb_, raiz_});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    ASSERT_FALSE(deb_.empty()) << "no .deb in " << FLESPI_TEST_DEB_DIR << ": run it with ctest -L package";
    ASSERT_EQ(extraccion_.estado, 0) << extraccion_.err;
  }

  static inline std::string dir_, deb_, raiz_;
  static inline Salida extraccion_;
};

TEST_F(PaqueteDeb, HoldsTheServiceItsUnitConfigurationAndSchemaWithTheirModes) {
  const auto contenido = Ejecutar({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(contenido.estado, 0) << contenido.err;
  std::map<std::string, std::string> archivos;  // path -> "mode owner"
  for (const auto& l : Lineas(contenido.out)) {
    std::smatch m;
    // Each line of the listing has a mode, an owner, a size, a date, a time and a path. The dot
    // before the path is outside the group, so "./usr/bin/flespi-ingest" is stored as
    // "/usr/bin/flespi-ingest".
    if (std::regex_match(l, m, std::regex(R"((\S+) (\S+)\s+\d+ \S+ \S+ \.(/\S*))"))) {
      // A mode that begins with "-" is a regular file; directories, with "d", are left out.
      if (m[1].str()[0] == '-') archivos[m[3]] = m[1].str() + " " + m[2].str();
    }
  }
  const std::map<std::string, std::string> esperados = {
      {kBinario, "-rwxr-xr-x root/root"},
      {kUnidad, "-rw-r--r-- root/root"},
      {kConfiguracion, "-rw-r----- root/root"},  // it holds passwords
      {"/usr/share/flespi-ingest/schema.sql", "-rw-r--r-- root/root"},
      {"/usr/share/flespi-ingest/flespi-ingest.rules.yml", "-rw-r--r-- root/root"},
      {"/usr/share/flespi-ingest/flespi-ingest.dashboard.json", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/README.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/docs/architecture.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/docs/reliability.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/docs/performance.md", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/docs/sizing.md", "-rw-r--r-- root/root"},
      {"/usr/bin/migrar-historico", "-rwxr-xr-x root/root"},
      {"/usr/bin/filas-retenidas", "-rwxr-xr-x root/root"},
      {"/usr/share/doc/flespi-ingest/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/flespi-ingest/changelog.Debian.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/flespi-ingest.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/migrar-historico.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/man/man8/filas-retenidas.8.gz", "-rw-r--r-- root/root"},
      {"/usr/share/lintian/overrides/flespi-ingest", "-rw-r--r-- root/root"},
  };
  for (const auto& [ruta, modo] : esperados) {
    // This has to be fatal: operator[] on the next line would otherwise insert an empty entry for
    // the missing path, and the loop after this one would go over it.
    ASSERT_TRUE(archivos.contains(ruta)) << ruta << " is missing:\n" << contenido.out;
    EXPECT_EQ(archivos[ruta], modo) << ruta;
  }
  // The reverse direction: a file that is not in the list above is accepted, as long as it lies
  // under one of these two prefixes.
  for (const auto& [ruta, modo] : archivos) {
    EXPECT_TRUE(ruta.starts_with("/usr/") || ruta.starts_with("/etc/flespi-ingest/")) << ruta;
    EXPECT_EQ(ruta.find("generar-mensajes"), std::string::npos) << "the load generator is not for servers";
  }
  // Every file in the package is the one this tree installs.
  EXPECT_EQ(Leer(raiz_ + kConfiguracion), Leer(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.env"));
  EXPECT_EQ(Leer(raiz_ + "/usr/share/flespi-ingest/schema.sql"), Leer(TestEnv("FLESPI_SOURCE_DIR") + "/sql/schema.sql"));
  EXPECT_EQ(Leer(raiz_ + "/usr/share/flespi-ingest/flespi-ingest.rules.yml"),
            Leer(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.rules.yml"));
  EXPECT_EQ(Leer(raiz_ + "/usr/share/flespi-ingest/flespi-ingest.dashboard.json"),
            Leer(TestEnv("FLESPI_SOURCE_DIR") + "/packaging/flespi-ingest.dashboard.json"));
  EXPECT_EQ(Leer(raiz_ + "/usr/share/doc/flespi-ingest/README.md"), Leer(TestEnv("FLESPI_SOURCE_DIR") + "/README.md"));
  // The names come from the source tree, so a document added to docs/ without being installed
  // fails here even if the list above was not extended.
  for (const auto& e : fs::directory_iterator(TestEnv("FLESPI_SOURCE_DIR") + "/docs")) {
    const std::string instalado = "/usr/share/doc/flespi-ingest/docs/" + e.path().filename().string();
    EXPECT_TRUE(archivos.contains(instalado)) << instalado << " is missing";
    EXPECT_EQ(Leer(raiz_ + instalado), Leer(e.path())) << instalado;
  }
}

// The README's links to the documents beside it, and theirs to each other and back to it, lead to files
// the package holds, where an operator reads them.
TEST_F(PaqueteDeb, TheDocumentationsLinksLeadToFilesThePackageHolds) {
  const fs::path doc = raiz_ + "/usr/share/doc/flespi-ingest";
  std::vector<fs::path> textos = {doc / "README.md"};
  for (const auto& e : fs::directory_iterator(doc / "docs")) textos.push_back(e.path());
  size_t enlaces = 0;
  for (const auto& texto : textos) {
    const std::string contenido = Leer(texto);
    // A target with a colon does not match, which leaves out web links, and an anchor is split
    // off: "](docs/sizing.md#disks)" gives "docs/sizing.md". Links within the same page name no
    // .md file and are skipped.
    const std::regex enlace(R"(\]\(([^)#:\s]+\.md)(#[^)]*)?\))");
    for (std::sregex_iterator it(contenido.begin(), contenido.end(), enlace), fin; it != fin; ++it) {
      ++enlaces;
      // Links are relative to the document that holds them, so "../README.md" in a file under
      // docs/ leads back to the README.
      const fs::path destino = texto.parent_path() / (*it)[1].str();
      EXPECT_TRUE(fs::is_regular_file(destino)) << texto.filename() << " links to " << (*it)[1] << ", not in the package";
    }
  }
  // Without a minimum the test would pass if the pattern stopped matching anything. The count
  // covers all the documents together.
  EXPECT_GE(enlaces, 8u) << "the README no longer links to docs/";
}

TEST_F(PaqueteDeb, TheConfigurationIsAConffile) {
  // dpkg asks before it replaces a conffile that the administrator has edited. Comparing the whole
  // output also proves that the package declares no other.
  const auto s = Ejecutar({"dpkg-deb", "-I", deb_, "conffiles"});
  ASSERT_EQ(s.estado, 0) << s.err;
  EXPECT_EQ(s.out, kConfiguracion + "\n");
}

TEST_F(PaqueteDeb, DependsOnThePackageOfEverySharedLibraryTheBinaryNeeds) {
  const auto depends = Ejecutar({"dpkg-deb", "-f", deb_, "Depends"});
  ASSERT_EQ(depends.estado, 0) << depends.err;
  std::set<std::string> paquetes;  // "libc6 (>= 2.34), libsystemd0" -> {libc6, libsystemd0}
  std::istringstream lista(depends.out);
  for (std::string d; std::getline(lista, d, ',');) {
    std::istringstream palabras(d);
    std::string nombre;
    // Reading one word skips the space after the comma and stops before a version in parentheses
    // or the final newline.
    palabras >> nombre;
    paquetes.insert(nombre);
  }
  const auto elf = Ejecutar({"readelf", "-d", raiz_ + kBinario});
  ASSERT_EQ(elf.estado, 0) << elf.err;
  std::vector<std::string> necesarias;
  for (const auto& l : Lineas(elf.out)) {
    std::smatch m;
    // Takes the name between the brackets, such as "libc.so.6". These are the libraries the binary
    // itself asks for, not those that its libraries need in turn.
    if (std::regex_search(l, m, std::regex(R"(\(NEEDED\).*\[(.+)\])"))) necesarias.push_back(m[1]);
  }
  ASSERT_FALSE(necesarias.empty());
  for (const auto& so : necesarias) {
    // This asks the dpkg database of the machine running the test, so each library must have been
    // installed there from a package. The wildcard accepts whatever directory it lives in.
    const auto duenio = Ejecutar({"dpkg", "-S", "*/" + so});
    ASSERT_EQ(duenio.estado, 0) << so << ": " << duenio.err;
    // Cuts at the first colon or comma: "libc6:amd64: /usr/lib/..." gives "libc6", without the
    // architecture.
    const std::string paquete = duenio.out.substr(0, duenio.out.find_first_of(":,"));
    EXPECT_TRUE(paquetes.contains(paquete)) << so << " comes from " << paquete << ", not in Depends: " << depends.out;
  }
  EXPECT_TRUE(paquetes.contains("libsystemd0")) << depends.out;
  EXPECT_TRUE(paquetes.contains("libmariadb3")) << depends.out;
}

TEST_F(PaqueteDeb, MaintainerScriptsEnableTheUnitWithoutStartingIt) {
  const fs::path control = dir_ + "/control";
  ASSERT_EQ(Ejecutar({"dpkg-deb", "-e", deb_, control.string()}).estado, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const fs::path p = control / script;
    ASSERT_TRUE(fs::exists(p)) << script;
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    // sh -n parses the script without running it.
    const auto sintaxis = Ejecutar({"sh", "-n", p.string()});
    EXPECT_EQ(sintaxis.estado, 0) << script << ": " << sintaxis.err;
  }
  // A first install, with the service manager's commands replaced by stubs that record how they are called.
  const fs::path stubs = dir_ + "/stubs";
  fs::create_directories(stubs);
  const std::string registro = dir_ + "/llamadas";
  for (const char* cmd : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl", "service", "invoke-rc.d"}) {
    const fs::path stub = stubs / cmd;
    // The command's name and the log's path are written into the stub now, while $* is expanded
    // when the stub runs. The temporary stream closes at the end of the statement, so the file is
    // complete before anything executes it.
    std::ofstream(stub) << "#!/bin/sh\necho \"" << cmd << " $*\" >> " << registro << "\nexit 0\n";
    fs::permissions(stub, fs::perms::owner_all);
  }
  // The stubs' directory comes first in PATH, so they win over the real commands. dpkg passes
  // "configure" and the last configured version, which is empty on a first install.
  const auto postinst = Ejecutar({"env", "PATH=" + stubs.string() + ":/usr/bin:/bin", "sh",
                                  (control / "postinst").string(), "configure", ""});
  EXPECT_EQ(postinst.estado, 0) << postinst.err;
  const auto llamadas = Lineas(Leer(registro));
  EXPECT_NE(std::find(llamadas.begin(), llamadas.end(), "deb-systemd-helper enable flespi-ingest.service"),
            llamadas.end())
      << Leer(registro);
  for (const auto& l : llamadas) {
    // The word boundaries catch these verbs wherever they stand in a call, whichever of the stubs
    // received it.
    EXPECT_FALSE(std::regex_search(l, std::regex(R"(\b(start|restart|try-restart)\b)")))
        << "the service must wait for its configuration: " << l;
  }
}

TEST_F(PaqueteDeb, TheUnitRunsThePackagedBinaryWithThePackagedConfigurationAndVerifiesClean) {
  const std::string unidad = Leer(raiz_ + kUnidad);
  // Comparing with a one-element list also fails when the key is repeated or absent.
  EXPECT_EQ(Valores(unidad, "ExecStart"), std::vector<std::string>{kBinario});
  EXPECT_EQ(Valores(unidad, "EnvironmentFile"), std::vector<std::string>{kConfiguracion});
  // The alert's date is formatted in the process's zone: UTC, as the stored times.
  EXPECT_EQ(Valores(unidad, "Environment"), std::vector<std::string>{"TZ=UTC"});
  EXPECT_EQ(Valores(unidad, "Type"), std::vector<std::string>{"notify"});
  EXPECT_EQ(Valores(unidad, "Restart"), std::vector<std::string>{"always"});
  EXPECT_EQ(Valores(unidad, "ProtectSystem"), std::vector<std::string>{"strict"});
  // For this key and for the memory and task limits, only their presence is checked, so the
  // numbers can be tuned without touching the test.
  EXPECT_EQ(Valores(unidad, "WatchdogSec").size(), 1u);
  EXPECT_TRUE(Valores(unidad, "ReadWritePaths").empty()) << "the service writes no file";
  // Listening is allowed on the metrics port alone, and the limits are set.
  EXPECT_EQ(Valores(unidad, "SocketBindAllow"), std::vector<std::string>{"tcp:8080"});
  EXPECT_EQ(Valores(unidad, "SocketBindDeny"), std::vector<std::string>{"any"});
  EXPECT_EQ(Valores(unidad, "SystemCallFilter"), (std::vector<std::string>{"@system-service", "~@privileged @resources"}));
  EXPECT_EQ(Valores(unidad, "MemoryMax").size(), 1u);
  EXPECT_EQ(Valores(unidad, "TasksMax").size(), 1u);

  // GTEST_SKIP leaves the test at this point, so the checks that need no tool come before it.
  // `command -v` is a shell builtin, hence the sh.
  if (Ejecutar({"sh", "-c", "command -v systemd-analyze"}).estado != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit was not verified";
  }
  // systemd-analyze checks that ExecStart= names an executable, so the unit points at the extracted binary.
  const fs::path copia = dir_ + "/verify/flespi-ingest.service";
  fs::create_directories(copia.parent_path());
  // The leading newline ties the match to the start of a line, and the copy keeps the unit's file
  // name because systemd takes the unit's name from it.
  std::ofstream(copia) << std::regex_replace(unidad, std::regex("\nExecStart=" + kBinario), "\nExecStart=" + raiz_ + kBinario);
  const auto v = Ejecutar({"systemd-analyze", "verify", copia.filename().string()}, copia.parent_path().string());
  EXPECT_EQ(v.estado, 0) << v.out << v.err;
  // verify can print remarks and still exit with 0, so the output must be empty as well.
  EXPECT_EQ(v.out + v.err, "") << "systemd-analyze has remarks on the unit";
}

TEST_F(PaqueteDeb, TheExtractedBinaryRunsAndNamesThisBuild) {
  const auto s = Ejecutar({raiz_ + kBinario, "--version"});
  EXPECT_EQ(s.estado, 0) << s.err;
  // The expected version and commit are compiled into this test, so a package left over from a
  // build of another commit does not pass.
  EXPECT_EQ(s.out, fmt::format("flespi-ingest {} (commit {})\n", servicio::Version(), servicio::Commit()));
  const auto control = Ejecutar({"dpkg-deb", "-f", deb_, "Version"});
  // For a project version 1.2.3 this accepts "1.2.3-1" and the newline that dpkg-deb adds.
  EXPECT_TRUE(std::regex_match(control.out, std::regex(std::string(servicio::Version()) + R"(-\d+\n)")))
      << control.out;  // the project's version and the package's revision
}

TEST_F(PaqueteDeb, NamesAProjectAddressAsMaintainerAndCarriesItsCopyrightAndChangelog) {
  const auto maintainer = Ejecutar({"dpkg-deb", "-f", deb_, "Maintainer"});
  ASSERT_EQ(maintainer.estado, 0) << maintainer.err;
  // A name, then an address in angle brackets whose host ends in a dot and lowercase letters. A
  // bare host name fails here; one that merely contains "localhost" is caught below.
  EXPECT_TRUE(std::regex_match(maintainer.out, std::regex(R"([^<>@\n]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>\n)")))
      << maintainer.out;
  EXPECT_EQ(maintainer.out.find("root"), std::string::npos) << maintainer.out;
  EXPECT_EQ(maintainer.out.find("localhost"), std::string::npos) << maintainer.out;

  const std::string doc = raiz_ + "/usr/share/doc/flespi-ingest/";
  EXPECT_TRUE(Leer(doc + "copyright").starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  // The changelog's latest entry is this package's version, signed by its maintainer.
  const auto changelog = Ejecutar({"dpkg-parsechangelog", "-l", doc + "changelog.Debian.gz", "-S", "Version"});
  const auto version = Ejecutar({"dpkg-deb", "-f", deb_, "Version"});
  EXPECT_EQ(changelog.estado, 0) << changelog.err;
  // Both tools end the value with a newline, so the raw outputs can be compared.
  EXPECT_EQ(changelog.out, version.out);
  const auto firma = Ejecutar({"dpkg-parsechangelog", "-l", doc + "changelog.Debian.gz", "-S", "Maintainer"});
  EXPECT_EQ(firma.out, maintainer.out);
}

// lintian, Debian's package checker, finds nothing but the tags the package's overrides accept, and each
// override says why.
TEST_F(PaqueteDeb, LintianFindsNoErrorOrWarningBeyondTheDocumentedOverrides) {
  // --fail-on makes errors and warnings set the exit status. --display-info adds the informational
  // tags, without which the search for "hardening-" below could not see them.
  const auto l = Ejecutar({"lintian", "--fail-on", "error,warning", "--display-info", deb_});
  EXPECT_EQ(l.estado, 0) << l.out << l.err;
  for (const auto& linea : Lineas(l.out)) {
    EXPECT_FALSE(linea.starts_with("E: ") || linea.starts_with("W: ")) << linea;
    // An override that no longer matches anything has to be removed from the file, or this fails.
    EXPECT_EQ(linea.find("unused-override"), std::string::npos) << linea;
    EXPECT_EQ(linea.find("mismatched-override"), std::string::npos) << linea;
    // The binaries carry the hardening flags of dpkg-buildflags: no hardening tag, not even one of
    // lintian's informational ones (hardening-no-bindnow, hardening-no-fortify-functions).
    EXPECT_EQ(linea.find("hardening-"), std::string::npos) << linea;
  }
  // A comment line sets the flag and an override uses it up, so two overrides under one comment
  // fail at the second. Blank lines change nothing.
  bool razon = false;
  for (const auto& linea : Lineas(Leer(raiz_ + "/usr/share/lintian/overrides/flespi-ingest"))) {
    if (linea.starts_with("#")) {
      razon = true;
    } else if (!linea.empty()) {
      EXPECT_TRUE(razon) << "an override without its reason above it: " << linea;
      razon = false;
    }
  }
}

// The binaries carry the hardening that dpkg-buildflags asks for, whatever lintian can see of it: bound at
// start-up with a read-only GOT (BIND_NOW, GNU_RELRO) and fortified libc calls (__*_chk).
TEST_F(PaqueteDeb, BinariesAreBoundNowWithReadOnlyRelocationsAndFortifiedCalls) {
  for (const std::string binario : {"/usr/bin/flespi-ingest", "/usr/bin/migrar-historico", "/usr/bin/filas-retenidas"}) {
    SCOPED_TRACE(binario);
    // Both options are needed: BIND_NOW is in the dynamic section and GNU_RELRO is among the
    // program headers.
    const auto dinamica = Ejecutar({"readelf", "--dynamic", "--program-headers", "--wide", raiz_ + binario});
    ASSERT_EQ(dinamica.estado, 0) << dinamica.err;
    EXPECT_NE(dinamica.out.find("BIND_NOW"), std::string::npos) << dinamica.out;
    EXPECT_NE(dinamica.out.find("GNU_RELRO"), std::string::npos) << dinamica.out;
    // Fortified calls are imported from libc, so they show up as undefined dynamic symbols, for
    // example __memcpy_chk. One of the listed names is enough, since which of them appear depends
    // on the code of each binary.
    const auto simbolos = Ejecutar({"nm", "--dynamic", "--undefined-only", raiz_ + binario});
    ASSERT_EQ(simbolos.estado, 0) << simbolos.err;
    EXPECT_TRUE(std::regex_search(simbolos.out, std::regex(R"(\b__(memcpy|snprintf|read|memmove|memset)_chk\b)")))
        << simbolos.out;
  }
}

// The manual pages as man shows them on a UTF-8 terminal: the accents of the service's own words, the files
// an operator looks for, and for the service the signals it answers and the metrics it serves.
TEST_F(PaqueteDeb, ManualPagesShowTheirAccentsAndNameTheInstalledFiles) {
  // A page's file name and the texts that must appear in it once rendered.
  struct Case {
    std::string pagina;
    std::vector<std::string> dice;
  };
  const Case cases[] = {
      {"flespi-ingest.8.gz",
       {"Configuración:", kConfiguracion, kUnidad, "/usr/share/flespi-ingest/flespi-ingest.rules.yml",
        "/usr/share/flespi-ingest/schema.sql", "/usr/share/flespi-ingest/flespi-ingest.dashboard.json",
        "/usr/share/doc/flespi-ingest/README.md", "SIGTERM", "SIGHUP", "Señal SIGHUP recibida", "METRICS",
        "registros_procesados", "cola_pendientes", "bd_conectada", "tail -n +3 | promtool check metrics"}},
      {"migrar-historico.8.gz", {"--env-file", kConfiguracion, "EXIT STATUS", "repeated message numbers"}},
      {"filas-retenidas.8.gz", {"--env-file", kConfiguracion, "EXIT STATUS", "_descartes", "undecodable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pagina);
    const std::string ruta = raiz_ + "/usr/share/man/man8/" + c.pagina;
    ASSERT_TRUE(fs::exists(ruta));
    // The wide MANWIDTH keeps long paths and phrases on one line, where the searches below can
    // find them whole. -l reads the extracted file instead of a page installed on the machine.
    const auto m = Ejecutar({"env", "LC_ALL=C.UTF-8", "MANWIDTH=200", "man", "--warnings", "-l", ruta});
    ASSERT_EQ(m.estado, 0) << m.err;
    // man exits with 0 in spite of groff's warnings, so stderr is checked on its own.
    EXPECT_EQ(m.err, "") << "groff's warnings";
    for (const auto& texto : c.dice) EXPECT_NE(m.out.find(texto), std::string::npos) << texto << "\n" << m.out;
    // Spanish has no such letter, so finding it means that an accented one was rendered wrongly.
    EXPECT_EQ(m.out.find("ø"), std::string::npos) << m.out;
  }
}

}  // namespace
