// The text of a notification to systemd: a value from outside (a database's error message) stays inside its
// own assignment, however it is made, and is still readable in `systemctl status`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plataforma/systemd.hpp"

namespace {

using plataforma::Asignacion;
using plataforma::MensajeDeNotificacion;

TEST(Notificacion, AValueNeverEndsItsLineOrLeavesUtf8) {
  struct Case {
    const char* name;
    std::string valor;
    std::string expected;  // the STATUS line
  };
  const Case cases[] = {
      {"plain text", "En espera: la cola flespi_1 no tiene mensajes nuevos",
       "STATUS=En espera: la cola flespi_1 no tiene mensajes nuevos"},
      {"forged assignments", "Access denied\nWATCHDOG=trigger\nSTATUS=forged",
       "STATUS=Access denied\\nWATCHDOG=trigger\\nSTATUS=forged"},
      {"carriage return and tab", "a\r\nb\tc", "STATUS=a\\r\\nb\\tc"},
      {"the backslash itself, so an escape cannot be forged", "C:\\n", "STATUS=C:\\\\n"},
      {"a NUL byte would cut the message", std::string("antes\0después", 14), "STATUS=antes\\x00después"},
      {"other C0 controls and DEL", "\x1b[31m\x7f", "STATUS=\\x1b[31m\\x7f"},
      {"C1 controls, NEL among them", "a\xc2\x85z\xc2\x9b", "STATUS=a\\u0085z\\u009b"},
      {"UTF-8 text stays as it is", "Configuración: señal ✓ 🚚", "STATUS=Configuración: señal ✓ 🚚"},
      {"bytes that are not UTF-8", "latin1 \xf1 and cut \xe2\x9c", "STATUS=latin1 \\xf1 and cut \\xe2\\x9c"},
      {"overlong and surrogate forms", "\xc0\x8a \xed\xa0\x80", "STATUS=\\xc0\\x8a \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    const std::vector<Asignacion> asignaciones = {{"WATCHDOG", "1"}, {"STATUS", c.valor}};
    EXPECT_EQ(MensajeDeNotificacion(asignaciones), "WATCHDOG=1\n" + c.expected) << c.name;
  }
}

}  // namespace
