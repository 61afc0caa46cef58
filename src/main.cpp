// flespi-ingest: polls the flespi queue table and writes the fleet database. See README.md.
#include "servicio/arranque.hpp"

int main() { return servicio::Run(); }
