#!/usr/bin/python3
"""Reads a /metrics body on standard input and parses it with prometheus_client's own parser of the
Prometheus text format. Prints every sample as one line, `name{label="value",...} value`, labels sorted by
name, and exits 0; exits 1 with the reason on standard error when the text does not parse, when a series
other than the two original counters lacks its HELP or TYPE, or when a histogram's buckets do not add up."""
import sys

from prometheus_client.parser import text_string_to_metric_families

# The service's first two lines: plain "name value" lines without HELP or TYPE, kept as they always were.
ORIGINALES = {"registros_procesados", "errores"}


def fallo(motivo):
    print(motivo, file=sys.stderr)
    sys.exit(1)


def etiquetas(labels):
    return ",".join('{}="{}"'.format(k, labels[k]) for k in sorted(labels))


def main():
    texto = sys.stdin.read()
    try:
        familias = list(text_string_to_metric_families(texto))
    except Exception as e:  # the parser raises ValueError and others on malformed text
        fallo("no parsea: {!r}".format(e))
    lineas = []
    for f in familias:
        if f.name not in ORIGINALES:
            if not f.documentation:
                fallo("{}: sin # HELP".format(f.name))
            if f.type == "unknown":
                fallo("{}: sin # TYPE".format(f.name))
        if f.type == "histogram":
            cubetas = [s for s in f.samples if s.name.endswith("_bucket")]
            conteo = [s.value for s in f.samples if s.name.endswith("_count")]
            valores = [s.value for s in cubetas]
            if valores != sorted(valores):
                fallo("{}: cubetas no acumuladas".format(f.name))
            if not cubetas or cubetas[-1].labels.get("le") != "+Inf" or conteo != [valores[-1]]:
                fallo("{}: la cubeta +Inf no es _count".format(f.name))
        for s in f.samples:
            nombre = "{}{{{}}}".format(s.name, etiquetas(s.labels)) if s.labels else s.name
            lineas.append("{} {!r}".format(nombre, float(s.value)))
    print("\n".join(lineas))


main()
