// flespi-ingest: polls the flespi queue table and writes the fleet database. See README.md.
#include "servicio/arranque.hpp"
#include "servicio/linea_comandos.hpp"

int main(int argc, char** argv) {
  if (auto salida = servicio::AtenderLineaDeComandos(argc, argv)) return *salida;
  return servicio::Run();
}
