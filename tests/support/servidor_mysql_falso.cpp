/*
 * Plays the server's side of a MySQL login up to a refusal and records what the client sends
 * meanwhile. One thread accepts, and each connection gets its own thread, which runs the script in
 * atender through a Sesion that frames the packets and writes the record. A record is local to its
 * thread until the connection has ended and is then moved into terminadas_ under mu_, where the
 * test reads it. A byte in the stop pipe ends the accepting loop and the sessions alike.
 */
#include "servidor_mysql_falso.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// Capability bits of the greeting. CLIENT_SSL (0x800) is the one left out.
constexpr uint32_t kLongPassword = 0x1, kFoundRows = 0x2, kLongFlag = 0x4, kConnectWithDb = 0x8, kProtocol41 = 0x200,
                   kTransactions = 0x2000, kSecureConnection = 0x8000, kMultiStatements = 0x10000,
                   kMultiResults = 0x20000, kPluginAuth = 0x80000, kConnectAttrs = 0x100000,
                   kPluginAuthLenencData = 0x200000;

// The server's nonce; its value does not matter to a client that is to send nothing.
constexpr char kNonce[] = "0123456789abcdefghij";  // 20 bytes

// A client silent this long has nothing more to say.
constexpr int kSilencioMs = 3000;

// Low byte first, as the protocol wants; bits above the 16th are dropped, so callers pass the
// capabilities in two halves.
void le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}

// The packet framing of one connection. It borrows the descriptor and the record, which must
// outlive it, and closes nothing.
class Sesion {
 public:
  Sesion(int fd, int parar, ServidorMysqlFalso::Conexion& registro) : fd_(fd), parar_(parar), registro_(registro) {}

  bool Enviar(const std::string& payload) {
    // The header is the length in three bytes, low byte first, then the sequence number: 300 bytes
    // (0x12C) give 2C 01 00. A payload is not split, so it must stay below 16 MiB.
    std::string p;
    p += static_cast<char>(payload.size() & 0xff);
    p += static_cast<char>((payload.size() >> 8) & 0xff);
    p += static_cast<char>((payload.size() >> 16) & 0xff);
    p += static_cast<char>(seq_++);
    p += payload;
    const char* d = p.data();
    size_t n = p.size();
    while (n > 0) {
      const ssize_t w = ::send(fd_, d, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      d += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // One packet from the client; false when it hung up, went silent or the server is stopping.
  bool Recibir(std::string& payload) {
    std::string cabecera;
    if (!leer(4, cabecera)) return false;
    const size_t largo = static_cast<unsigned char>(cabecera[0]) | (static_cast<unsigned char>(cabecera[1]) << 8) |
                         (static_cast<unsigned char>(cabecera[2]) << 16);
    // The answer must carry the client's number plus one; the cast wraps 255 to 0.
    seq_ = static_cast<uint8_t>(static_cast<unsigned char>(cabecera[3]) + 1);
    payload.clear();
    return leer(largo, payload);
  }

  // Whatever else the client sends until it hangs up.
  void Agotar() {
    std::string resto;
    // The bytes end up in the record through leer, so `resto` itself is not used.
    while (leer(1, resto)) {
    }
  }

 private:
  // Gathers exactly n bytes, however they are split on the wire, and is the one place that
  // receives, so the record also holds packet headers and pieces of unfinished packets.
  bool leer(size_t n, std::string& out) {
    char buf[4096];
    while (n > 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {parar_, POLLIN, 0}};
      // The silence limit starts anew with each piece. The stop byte is never read from the pipe,
      // so it stays visible to every session and not just to the first that polls.
      if (::poll(fds, 2, kSilencioMs) <= 0 || fds[1].revents != 0) return false;
      const ssize_t r = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
      if (r <= 0) return false;
      const std::string_view llegado(buf, static_cast<size_t>(r));
      out.append(llegado);
      registro_.recibido.append(llegado);
      // The flag has to be set before the switch packet goes out, or the first bytes of the
      // client's answer could be missed here.
      if (registro_.cambioPedido) registro_.trasElCambio.append(llegado);
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
  int parar_;
  ServidorMysqlFalso::Conexion& registro_;
  uint8_t seq_ = 0;
};

std::string Saludo(bool pluginAuth) {
  uint32_t caps = kLongPassword | kFoundRows | kLongFlag | kConnectWithDb | kProtocol41 | kTransactions |
                  kSecureConnection | kMultiStatements | kMultiResults | kConnectAttrs;
  if (pluginAuth) caps |= kPluginAuth | kPluginAuthLenencData;
  std::string s;
  s += '\x0a';
  s += std::string("8.0.36") + '\0';
  // The explicit length keeps the NUL bytes, at which a plain literal would end.
  s += std::string("\x01\x00\x00\x00", 4);  // connection id
  s += std::string(kNonce, 8);
  s += '\0';
  // The capabilities travel in two halves, with the character set and the status between them.
  le16(s, caps & 0xffff);
  s += '\x2d';  // utf8mb4_general_ci
  le16(s, 0x0002);  // autocommit
  le16(s, caps >> 16);
  // 0x15 is 21: the 20 bytes of the nonce and its closing NUL.
  s += pluginAuth ? '\x15' : '\0';
  s += std::string(10, '\0');
  // The nonce is sent in two parts, 8 bytes above and 12 here.
  s += std::string(kNonce + 8, 12);
  s += '\0';
  if (pluginAuth) s += std::string("mysql_native_password") + '\0';
  return s;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Bytes beyond the end of a short packet count as zero.
  for (size_t i = 0; i < 4 && at + i < s.size(); ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The authentication data of a HandshakeResponse41: after the fixed 32 bytes and the user name, as long as
// the client's capabilities say it is (a length-encoded length, one length byte, or up to a NUL).
std::string DatosDeAutenticacion(const std::string& respuesta) {
  const uint32_t caps = le32(respuesta, 0);
  // The 32 bytes are capabilities (4), packet limit (4), character set (1) and filler (23). In a
  // shorter packet find returns npos, and the result is empty.
  size_t at = respuesta.find('\0', 32);
  if (respuesta.size() < 32 || at == std::string::npos) return "";
  ++at;
  if (at >= respuesta.size()) return "";
  size_t largo = 0;
  if ((caps & kPluginAuthLenencData) != 0 || (caps & kSecureConnection) != 0) {
    // Below 251 both forms are one byte; a longer scramble is not sent by any plugin here.
    largo = static_cast<unsigned char>(respuesta[at++]);
  } else {
    // Without a closing NUL this becomes a huge count, which substr cuts to the rest of the
    // packet.
    largo = respuesta.find('\0', at) - at;
  }
  return respuesta.substr(at, largo);
}

std::string Err(const std::string& texto) {
  std::string s;
  s += '\xff';
  // 1045 is 0x0415 and goes out as 15 04; the '#' marks the five characters of SQLSTATE that
  // follow.
  le16(s, 1045);
  s += "#28000";
  s += texto;
  return s;
}

// 0xfe asks for another plugin: its name up to a NUL, then the same nonce as in the greeting,
// whole this time.
std::string CambioA(const std::string& plugin) { return '\xfe' + plugin + '\0' + std::string(kNonce, 20) + '\0'; }

}  // namespace

ServidorMysqlFalso::ServidorMysqlFalso(Guion guion) : guion_(std::move(guion)) {
  escucha_ = EscucharEnLoopback("fake server");
  // Started last, because aceptar uses the listener at once.
  aceptador_ = std::thread([this] { aceptar(); });
}

ServidorMysqlFalso::~ServidorMysqlFalso() {
  (void)!::write(escucha_.parar[1], "x", 1);
  // The accepting thread goes first: after it no thread is added, so the list can be walked
  // without the lock. The descriptors are closed only when nobody polls them any more.
  aceptador_.join();
  for (auto& t : atendiendo_) t.join();
  CerrarEscucha(escucha_);
}

std::vector<ServidorMysqlFalso::Conexion> ServidorMysqlFalso::Conexiones() {
  std::lock_guard lock(mu_);
  return terminadas_;
}

bool ServidorMysqlFalso::EsperarConexiones(size_t n, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    {
      std::lock_guard lock(mu_);
      // Counts ended connections only: a client that keeps its connection open and silent is
      // counted after the silence limit has run out.
      if (terminadas_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServidorMysqlFalso::aceptar() {
  for (;;) {
    pollfd fds[2] = {{escucha_.socket, POLLIN, 0}, {escucha_.parar[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(escucha_.socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    atendiendo_.emplace_back([this, fd] { atender(fd); });
  }
}

void ServidorMysqlFalso::atender(int fd) {
  Conexion registro;
  Sesion sesion(fd, escucha_.parar[0], registro);
  std::string paquete;
  // A lambda, so that each early return still leads to the draining, the close and the record
  // below.
  const auto guion = [&] {
    if (!sesion.Enviar(Saludo(guion_.pluginAuth)) || !sesion.Recibir(paquete)) return;
    registro.respuestaAlSaludo = true;
    registro.datosDeAutenticacion = DatosDeAutenticacion(paquete);
    switch (guion_.respuesta) {
      case Respuesta::Error:
        sesion.Enviar(Err(guion_.textoError));
        return;
      case Respuesta::CachingSha2Completa:
        // Set before sending, so that the answer to the switch is already filed under
        // trasElCambio.
        registro.cambioPedido = true;
        if (!sesion.Enviar(CambioA("caching_sha2_password")) || !sesion.Recibir(paquete)) return;
        // The fast path fails: the client must now prove the password itself.
        if (!sesion.Enviar(std::string("\x01\x04", 2)) || !sesion.Recibir(paquete)) return;
        // A lone byte 02 asks for the public key; another packet is taken as the client's password
        // answer and refused below.
        if (paquete == "\x02") {
          // The leading 01 marks extra authentication data; the client's next packet, after the
          // key, is read only to be recorded.
          if (guion_.clavePublicaPem.empty() || !sesion.Enviar('\x01' + guion_.clavePublicaPem) ||
              !sesion.Recibir(paquete)) {
            return;
          }
        }
        sesion.Enviar(Err(guion_.textoError));
        return;
      case Respuesta::Sha256:
        registro.cambioPedido = true;
        if (!sesion.Enviar(CambioA("sha256_password")) || !sesion.Recibir(paquete)) return;
        // In this plugin the request for the key is a lone 01, not 02 as above.
        if (paquete == "\x01") {
          if (guion_.clavePublicaPem.empty() || !sesion.Enviar('\x01' + guion_.clavePublicaPem) ||
              !sesion.Recibir(paquete)) {
            return;
          }
        }
        sesion.Enviar(Err(guion_.textoError));
        return;
    }
  };
  guion();
  // Still reads after the refusal, so that late bytes are recorded too.
  sesion.Agotar();
  ::close(fd);
  std::lock_guard lock(mu_);
  // Added when complete, so the order is that of ending and not of connecting.
  terminadas_.push_back(std::move(registro));
}

}  // namespace testsupport
