// sd_notify of libsystemd, which does nothing when NOTIFY_SOCKET is unset; the presence check spares the
// service even that getenv on the paths that run ten times a second.
// The manager reads a notification as lines of NAME=value and acts on each (WATCHDOG=trigger restarts the
// service, MAINPID= moves its watch): a value from outside that held a line break could say any of them.
#include "plataforma/systemd.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

namespace plataforma {

namespace {

// The length of the well-formed UTF-8 sequence that begins at s[i] (no overlong form, surrogate or code
// point above U+10FFFF), with its code point; 0 when the byte there does not begin one.
size_t secuenciaUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  size_t n = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    *cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    *cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    *cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i + k) & 0x3F);
  }
  const bool larga = (n == 3 && *cp < 0x800) || (n == 4 && *cp < 0x10000);
  if (larga || (*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF) return 0;
  return n;
}

void escribirValor(std::string& out, std::string_view valor) {
  for (size_t i = 0; i < valor.size();) {
    const unsigned char b = static_cast<unsigned char>(valor[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = secuenciaUtf8(valor, i, &cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      ++i;
    } else if (cp <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);  // a C1 control character (NEL among them)
      i += n;
    } else {
      out.append(valor.substr(i, n));
      i += n;
    }
  }
}

}  // namespace

bool GestorDeServiciosPresente() {
  static const bool presente = [] {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
  }();
  return presente;
}

std::string MensajeDeNotificacion(std::span<const Asignacion> asignaciones) {
  std::string mensaje;
  for (const auto& a : asignaciones) {
    if (!mensaje.empty()) mensaje += '\n';
    mensaje += a.nombre;
    mensaje += '=';
    escribirValor(mensaje, a.valor);
  }
  return mensaje;
}

void NotificarGestor(std::span<const Asignacion> asignaciones) {
  if (!GestorDeServiciosPresente() || asignaciones.empty()) return;
  (void)sd_notify(0, MensajeDeNotificacion(asignaciones).c_str());
}

}  // namespace plataforma
