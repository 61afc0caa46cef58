// What the real binary tells systemd, read from a datagram socket of our own given to it as NOTIFY_SOCKET,
// as systemd would: ready once configured, keep-alives while the poll loop makes passes (idle, or pausing
// between attempts on a database that is down) or its workers end records, and none while a statement
// hangs, stopping on SIGTERM; and a database that answers with assignments of its own in its error text
// cannot send them.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper/historico.hpp"
#include "servicio_proceso.hpp"
#include "servidor_mysql_falso.hpp"
#include "test_db.hpp"

using namespace std::chrono_literals;
using testsupport::MustExec;
using testsupport::Scalar;
using testsupport::ServicioProceso;
using testsupport::WaitUntil;

namespace {

// The manager's end of the notification protocol: every assignment received, in order.
class Gestor {
 public:
  Gestor() {
    char tmpl[] = "/tmp/flespi-notify-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ruta_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ruta_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << ruta_;
  }
  ~Gestor() {
    ::close(fd_);
    ::unlink(ruta_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& Ruta() const { return ruta_; }

  // Reads what has arrived; a datagram holds one or more assignments, one per line.
  void Leer() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      std::string datagrama(buf, static_cast<size_t>(n));
      datagramas_.push_back(datagrama);
      size_t desde = 0;
      while (desde < datagrama.size()) {
        size_t fin = datagrama.find('\n', desde);
        if (fin == std::string::npos) fin = datagrama.size();
        recibidas_.push_back(datagrama.substr(desde, fin - desde));
        desde = fin + 1;
      }
    }
  }
  // How many received assignments equal `asignacion`, or start with it when it ends in "*".
  size_t Contar(const std::string& asignacion) {
    Leer();
    size_t n = 0;
    for (const auto& a : recibidas_) {
      n += asignacion.ends_with('*') ? a.starts_with(asignacion.substr(0, asignacion.size() - 1)) : a == asignacion;
    }
    return n;
  }
  bool Esperar(const std::string& asignacion, size_t veces, std::chrono::milliseconds limite) {
    return WaitUntil([&] { return Contar(asignacion) >= veces; }, limite, 20ms);
  }
  // Forgets everything received so far.
  void Olvidar() {
    Leer();
    recibidas_.clear();
    datagramas_.clear();
  }
  std::string Todo() {
    Leer();
    std::string s;
    for (const auto& a : recibidas_) s += a + "\n";
    return s;
  }
  const std::vector<std::string>& Recibidas() {
    Leer();
    return recibidas_;
  }
  // The datagrams as they came.
  const std::vector<std::string>& Datagramas() {
    Leer();
    return datagramas_;
  }

 private:
  std::string dir_;
  std::string ruta_;
  int fd_ = -1;
  std::vector<std::string> recibidas_;
  std::vector<std::string> datagramas_;
};

const std::string kEnEspera = "STATUS=En espera: la cola flespi_1 no tiene mensajes nuevos";

class SupervisionSystemd : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetDeployment(); }
  testsupport::Entorno Entorno(testsupport::Entorno extra = {}) {
    extra["NOTIFY_SOCKET"] = gestor.Ruta();
    return extra;
  }
  Gestor gestor;
};

TEST_F(SupervisionSystemd, ReadyFirstThenKeepAlivesWhileIdleAndStoppingOnSigterm) {
  ServicioProceso svc(Entorno());
  svc.Start();
  ASSERT_TRUE(gestor.Esperar(kEnEspera, 1, 15s)) << gestor.Todo() << svc.RawLog();
  ASSERT_FALSE(gestor.Recibidas().empty());
  EXPECT_EQ(gestor.Recibidas().front(), "READY=1") << gestor.Todo();
  EXPECT_EQ(gestor.Contar("READY=1"), 1u);

  gestor.Olvidar();
  const auto desde = std::chrono::steady_clock::now();
  ASSERT_TRUE(gestor.Esperar("WATCHDOG=1", 3, 10s)) << gestor.Todo() << svc.RawLog();
  // The idle loop makes ten passes a second but sends at most one keep-alive a second.
  const auto segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - desde).count();
  EXPECT_LE(static_cast<double>(gestor.Contar("WATCHDOG=1")), segundos + 1.5) << gestor.Todo();
  EXPECT_EQ(gestor.Contar("STOPPING=1"), 0u);

  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_EQ(gestor.Contar("STOPPING=1"), 1u) << gestor.Todo();
  EXPECT_EQ(svc.Count("flespi-ingest detenido"), 1u) << svc.RawLog();
}

TEST_F(SupervisionSystemd, ReadyAndKeepAlivesWhileADatabaseIsDown) {
  ServicioProceso svc(Entorno({{"ALERTA_DB_PORT", "1"}}));  // nothing listens there
  svc.Start();
  const std::string esperando = "STATUS=Esperando la base de datos flespi_alerta en 127.0.0.1:1*";
  ASSERT_TRUE(gestor.Esperar(esperando, 1, 15s)) << gestor.Todo() << svc.RawLog();
  EXPECT_EQ(gestor.Contar("READY=1"), 1u) << gestor.Todo();
  EXPECT_EQ(gestor.Contar("STATUS=Conectando a la base de datos flespi_origen en *"), 1u) << gestor.Todo();
  gestor.Olvidar();
  // Keep-alives go on through the pauses between attempts, however long the database stays down.
  ASSERT_TRUE(gestor.Esperar("WATCHDOG=1", 7, 15s)) << gestor.Todo() << svc.RawLog();
  EXPECT_GE(svc.CountPrefix("Error conectando a BD alerta: "), 2u) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_EQ(gestor.Contar("STOPPING=1"), 1u) << gestor.Todo();
}

// A configuration problem does not stop the service, so it stays in every status line, where `systemctl
// status` shows it long after its log line has scrolled away.
TEST_F(SupervisionSystemd, EveryStatusNamesTheFirstConfigurationProblem) {
  ServicioProceso svc(Entorno({{"SRC_DB_HOST", "<unset>"}, {"DST_DB_HSOT", "db.example.net"}}));
  svc.Start();
  const std::string aviso =
      "; Configuración: SRC_DB_HOST no está definida o está vacía: se usa el servidor local (127.0.0.1) (y 1 aviso "
      "más en el log)";
  ASSERT_TRUE(gestor.Esperar(kEnEspera + aviso, 1, 15s)) << gestor.Todo() << svc.RawLog();
  EXPECT_EQ(gestor.Contar("STATUS=Configurado: conectando a las bases de datos" + aviso), 1u) << gestor.Todo();
  for (const auto& a : gestor.Recibidas()) {
    if (a.starts_with("STATUS=")) {
      EXPECT_TRUE(a.ends_with(aviso)) << a;
    }
  }
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// A server (or anyone on the path, TLS being off by default) that refuses the login with assignments of its
// own after line breaks in its error text: the status carries them as text, and no datagram holds any
// assignment but the keep-alive and the status.
TEST_F(SupervisionSystemd, ADatabaseErrorTextCannotAddAssignments) {
  testsupport::ServidorMysqlFalso falso(
      {.respuesta = testsupport::ServidorMysqlFalso::Respuesta::Error,
       .textoError = "Access denied for user 'flespi'@'localhost'\nWATCHDOG=trigger\nSTATUS=forged"});
  const std::string puerto = std::to_string(falso.Puerto());
  ServicioProceso svc(Entorno({{"SRC_DB_PORT", puerto}}));
  svc.Start();
  const std::string estado = "STATUS=Esperando la base de datos flespi_origen en 127.0.0.1:" + puerto +
                             " (nuevo intento cada 5s): Error 1045 (28000): Access denied for user "
                             "'flespi'@'localhost'\\nWATCHDOG=trigger\\nSTATUS=forged; revise SRC_DB_USER y "
                             "SRC_DB_PASS";
  ASSERT_TRUE(gestor.Esperar(estado, 1, 15s)) << gestor.Todo() << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_EQ(gestor.Contar("WATCHDOG=trigger"), 0u) << gestor.Todo();
  EXPECT_EQ(gestor.Contar("STATUS=forged"), 0u) << gestor.Todo();
  size_t conElEstado = 0;
  for (const auto& d : gestor.Datagramas()) {
    if (d.find(estado) == std::string::npos) continue;
    ++conElEstado;
    // The first pause's datagram: its keep-alive and the status, nothing else.
    EXPECT_EQ(d, "WATCHDOG=1\n" + estado);
  }
  EXPECT_EQ(conElEstado, 1u) << gestor.Todo();
}

// One long pass: ten devices whose history inserts take half a second each (a trigger sleeps). The poll
// loop sends nothing until the pass ends, but the pass's work sends keep-alives as it goes (at most one a
// second), so a pass of many slow statements never looks like a hang.
TEST_F(SupervisionSystemd, KeepAlivesComeFromTheWorkOfALongPass) {
  auto dst = testsupport::Open(testsupport::kDstDatabase);
  auto src = testsupport::Open(testsupport::kSrcDatabase);
  for (int n = 1; n <= 10; ++n) {
    const std::string tabla = fmt::format("LOG_pausado-{}", n);
    ASSERT_TRUE(helper::CrearTablaSiNoExiste(*dst, tabla).has_value());
    MustExec(dst, fmt::format("CREATE TRIGGER `inserta_despacio_{}` BEFORE INSERT ON `{}` FOR EACH ROW SET @espera = SLEEP(0.5)",
                              n, tabla));
    testsupport::Enqueue(src, fmt::format(R"({{"ident":"pausado-{}","record.seqnum":1,"position.timestamp":{}}})", n,
                                          1700000000 + n));
  }
  auto guardados = [&] { return Scalar(src, "SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); };
  ServicioProceso svc(Entorno());
  svc.Start();
  // The first pass takes the ten rows: what comes after its start is the pass's.
  ASSERT_TRUE(WaitUntil([&] { return svc.CountPrefix("Procesando tabla origen") >= 1; }, 15s, 20ms)) << svc.RawLog();
  gestor.Olvidar();
  ASSERT_TRUE(WaitUntil([&] { return guardados() == "10"; }, 20s)) << svc.RawLog();
  ASSERT_TRUE(gestor.Esperar("STATUS=*", 1, 10s)) << "the pass's end: " << gestor.Todo();
  // Keep-alives before the pass ended: from its work.
  size_t latidos = 0;
  for (const auto& a : gestor.Recibidas()) {
    if (a.starts_with("STATUS=")) break;
    latidos += a == "WATCHDOG=1";
  }
  EXPECT_GE(latidos, 3u) << "about four seconds of inserts: " << gestor.Todo();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

// The service stuck inside a record: our own session holds ultima_posicion locked, so the record's
// last-position write waits, and the poll loop with it.
class StatementRetenido : public SupervisionSystemd {
 protected:
  void SetUp() override {
    SupervisionSystemd::SetUp();
    src = testsupport::Open(testsupport::kSrcDatabase);
    auto pool = plataforma::Pool::Open(testsupport::Settings(testsupport::kDstDatabase));
    ASSERT_TRUE(pool.has_value());
    cerrojo = *pool;
    cerrojo->SetMaxOpenConns(1);  // one session: the lock and its release travel on the same connection
    cerrojo->SetMaxIdleConns(1);
    MustExec(cerrojo, "LOCK TABLES ultima_posicion WRITE");
    testsupport::Enqueue(src, R"({"ident":"colgado","record.seqnum":1,"position.timestamp":1700000000})");
  }
  void TearDown() override {
    if (cerrojo) (void)cerrojo->Exec("UNLOCK TABLES");
  }
  bool EsperandoCerrojo() {
    return Scalar(src, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'") !=
           "0";
  }
  plataforma::DB src;
  plataforma::DB cerrojo;
};

TEST_F(StatementRetenido, NoKeepAliveWhileAStatementHangsThenTheyResume) {
  ServicioProceso svc(Entorno());
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return EsperandoCerrojo(); }, 15s)) << svc.RawLog();
  EXPECT_EQ(gestor.Contar("READY=1"), 1u) << gestor.Todo();
  gestor.Olvidar();
  std::this_thread::sleep_for(3s);  // three times the keep-alive interval of a working loop
  EXPECT_EQ(gestor.Contar("WATCHDOG=1"), 0u) << gestor.Todo();
  ASSERT_TRUE(svc.Running());

  MustExec(cerrojo, "UNLOCK TABLES");
  EXPECT_TRUE(gestor.Esperar("WATCHDOG=1", 2, 10s)) << gestor.Todo() << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
}

TEST_F(StatementRetenido, StoppingIsAnnouncedAtOnceWhileTheRecordInFlightFinishes) {
  ServicioProceso svc(Entorno());
  svc.Start();
  ASSERT_TRUE(WaitUntil([&] { return EsperandoCerrojo(); }, 15s)) << svc.RawLog();
  EXPECT_EQ(svc.Stop(SIGTERM, 0ms), -1);  // sends without waiting: the record in flight holds the exit
  EXPECT_TRUE(gestor.Esperar("STOPPING=1", 1, 5s)) << gestor.Todo();
  EXPECT_TRUE(svc.Running());
  MustExec(cerrojo, "UNLOCK TABLES");
  EXPECT_EQ(svc.Stop(0, 10s), 0) << svc.RawLog();  // signal 0 sends nothing: only waits for the exit
  EXPECT_EQ(svc.Count("flespi-ingest detenido"), 1u) << svc.RawLog();
}

}  // namespace
