-- Lookup data for local runs and benchmarks, to load into a fresh copy of sql/schema.sql.
-- It matches what build/generar-mensajes sends: its report codes, its din.1..din.4 inputs and its device
-- idents (generar-mensajes --devices 4 --list-devices prints the four below).
--
--   report.code  share  event number                         text                        alarm
--   POS          60%    1 (modelos_reportes)                 Posición periódica          no
--   SPEED        10%    4 (modelos_reportes)                 Exceso de velocidad         yes
--   IGN_ON        5%    2 (modelos_reportes)                 Encendido de motor          no
--   IGN_OFF       5%    3 (modelos_reportes)                 Apagado de motor            no
--   IO           15%    11..18 from din.N (traduccion_subtrama)  door, cargo, PTO, belt  no
--   HB            5%    "00" stored: no input translates it, so the text is EVENTO SIN CODIFICAR
--
-- The device list sits between the two marker lines; bench/throughput puts its own list there.

-- ------------------------------------------------------------ event numbers (source database)
USE flespi_origen;

INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) VALUES
  ('POS',     '1',  '2024-03-01 10:00:00'),
  ('IGN_ON',  '2',  '2024-03-01 10:00:00'),
  ('IGN_OFF', '3',  '2024-03-01 10:00:00'),
  ('SPEED',   '40', '2023-01-15 09:30:00'),  -- superseded: the latest modification wins
  ('SPEED',   '4',  '2024-03-01 10:00:00'),
  ('SPEED',   NULL, '2025-01-01 00:00:00'),  -- a row without a number is never chosen
  ('HB',      '00', '2024-03-01 10:00:00');  -- "00" means no number: the din.N inputs are tried

INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES
  ('IO', 'din.1', 1, '11'), ('IO', 'din.1', 0, '12'),
  ('IO', 'din.2', 1, '13'), ('IO', 'din.2', 0, '14'),
  ('IO', 'din.3', 1, '15'), ('IO', 'din.3', 0, '16'),
  ('IO', 'din.4', 1, '17'), ('IO', 'din.4', 0, '18');

-- ------------------------------------------------------------ devices
-- n numbers the device, its vehicle and its assignment; empresa is its integrating company, or NULL.
CREATE TEMPORARY TABLE flespi_alerta.muestra (
  n INT NOT NULL PRIMARY KEY,
  ident VARCHAR(30) NOT NULL,
  empresa VARCHAR(255) NULL
);
-- devices: begin
INSERT INTO flespi_alerta.muestra (n, ident, empresa) VALUES
  (1, '356938035643809', '1042'),  -- belongs to an integrating company
  (2, '356938035643817', NULL),
  (3, '356938035643825', NULL),
  (4, '356938035643833', NULL);
-- devices: end

-- ------------------------------------------------------------ event texts and the alarm (alert database)
USE flespi_alerta;

CREATE TEMPORARY TABLE eventos_muestra (
  numero BIGINT NOT NULL,
  texto VARCHAR(255) NOT NULL,
  alarma INT NOT NULL
);
INSERT INTO eventos_muestra (numero, texto, alarma) VALUES
  (1,  'Posición periódica', 0),
  (2,  'Encendido de motor', 0),
  (3,  'Apagado de motor', 0),
  (4,  'Exceso de velocidad', 1),  -- the one alarm
  (11, 'Puerta conductor abierta', 0),
  (12, 'Puerta conductor cerrada', 0),
  (13, 'Puerta de carga abierta', 0),
  (14, 'Puerta de carga cerrada', 0),
  (15, 'Toma de fuerza activada', 0),
  (16, 'Toma de fuerza desactivada', 0),
  (17, 'Cinturón desabrochado', 0),
  (18, 'Cinturón abrochado', 0);

INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, dispconf_alarma)
SELECT m.ident, e.numero, e.texto, e.alarma
FROM muestra AS m CROSS JOIN eventos_muestra AS e
ORDER BY m.n, e.numero;

-- ------------------------------------------------------------ fleet (alert database's server)
INSERT INTO gps.dispositivos (IdDispositivo, Disp_ID) SELECT n, ident FROM muestra ORDER BY n;
INSERT INTO gps.moviles (idMovil, Movil_Estado) SELECT n, 1 FROM muestra ORDER BY n;
INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado)
SELECT n, n, 1 FROM muestra ORDER BY n;
INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa)
SELECT n, empresa FROM muestra WHERE empresa IS NOT NULL ORDER BY n;

DROP TEMPORARY TABLE eventos_muestra;
DROP TEMPORARY TABLE muestra;
