-- Deployment schema that flespi-ingest expects: every table it reads or writes but does not create.
-- The per-device history tables LOG_<ident> are created by the service itself, keyed on Reporte_NroMensaje
-- for the duplicate check (migrar-historico adds that key to tables created before it existed).
-- Every lookup below is served by a key; tests/e2e/explain_test.cpp fails on a full scan of any of them.
-- Roles: source = flespi_origen, destination = flespi_destino, alert = flespi_alerta;
-- the fleet tables live in `gps` and the integration reports in `gps_reportes`.
-- Types are chosen so that what the service binds is accepted under the server's default strict mode.

CREATE DATABASE IF NOT EXISTS flespi_origen CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE DATABASE IF NOT EXISTS flespi_destino CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE DATABASE IF NOT EXISTS flespi_alerta CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE DATABASE IF NOT EXISTS gps CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE DATABASE IF NOT EXISTS gps_reportes CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

-- ---------------------------------------------------------------- source role
USE flespi_origen;

-- The queue. Another process inserts rows with proceso_parseado = 0; the service flags them 1 or deletes them.
CREATE TABLE IF NOT EXISTS flespi_1 (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  json_data LONGTEXT NULL,            -- one flespi message; LONGTEXT because devices can send very large messages
  proceso_parseado TINYINT NOT NULL DEFAULT 0,
  -- serves the batch query (WHERE proceso_parseado = 0 AND id > ? ORDER BY id): InnoDB appends the id
  KEY idx_pendientes (proceso_parseado)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Event number of a report code; the latest modification wins.
CREATE TABLE IF NOT EXISTS modelos_reportes (
  modrep_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  modrep_reporte VARCHAR(100) NOT NULL,
  modrep_numeroevento VARCHAR(50) NULL,   -- read as text; rows with NULL are never chosen
  MODREP_FECHAMODIFICA DATETIME NULL,
  KEY idx_reporte (modrep_reporte, MODREP_FECHAMODIFICA)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Event number of one digital input ("din.N") in one state for a report code.
CREATE TABLE IF NOT EXISTS traduccion_subtrama (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tipo_trama VARCHAR(100) NOT NULL,
  entrada VARCHAR(100) NOT NULL,
  valor INT NOT NULL,                     -- 1 for true, 0 for false
  evento VARCHAR(50) NULL,
  KEY idx_traduccion (tipo_trama, entrada, valor)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------- destination role
USE flespi_destino;

-- One row per device; written without IGNORE, so every column takes exactly what the service binds.
CREATE TABLE IF NOT EXISTS ultima_posicion (
  Reporte_IdDisp VARCHAR(255) NOT NULL,
  Reporte_FechaGPS DATETIME NULL,
  Reporte_FechaServidor DATETIME NULL,
  Reporte_Velocidad DOUBLE NULL,          -- bound as a double: DOUBLE never refuses one as out of range
  Reporte_Rumbo DOUBLE NULL,
  Reporte_Latitud DOUBLE NULL,
  Reporte_Longitud DOUBLE NULL,
  Reporte_Evento VARCHAR(255) NULL,
  Reporte_EventoDescripcion TEXT NULL,    -- configured texts of any length
  Reporte_Entradas BIGINT NULL,           -- din, bound as a 64-bit integer
  Reporte_Edad DOUBLE NULL,
  Reporte_Completo LONGTEXT NULL,         -- the raw queue text, however large
  Reporte_Puerto TEXT NULL,               -- device-supplied text of any length
  Reporte_PC VARCHAR(45) NULL,
  Reporte_NroMensaje BIGINT NULL,         -- record.seqnum, bound as a 64-bit integer
  Reporte_Ignicion VARCHAR(2) NULL,       -- receives the texts "SI"/"NO": an INT column would refuse every write
  Reporte_Direccion VARCHAR(255) NULL,
  Reporte_Mileage DOUBLE NULL,
  PRIMARY KEY (Reporte_IdDisp)            -- one row per device
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

USE gps_reportes;

-- Integration reports for devices whose vehicle belongs to an integrating company; plain INSERT, no IGNORE.
CREATE TABLE IF NOT EXISTS reportes_integracion (
  idreporte BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Reporte_IdDisp VARCHAR(255) NULL,
  Reporte_FechaGPS DATETIME NULL,
  Reporte_FechaServidor DATETIME NULL,
  Reporte_Velocidad DOUBLE NULL,
  Reporte_Rumbo DOUBLE NULL,
  Reporte_Latitud DOUBLE NULL,
  Reporte_Longitud DOUBLE NULL,
  Reporte_Evento VARCHAR(255) NULL,
  Reporte_EventoDescripcion TEXT NULL,
  Reporte_Entradas BIGINT NULL,
  Reporte_Edad DOUBLE NULL,
  Reporte_Completo LONGTEXT NULL,         -- the raw queue text
  Reporte_Puerto TEXT NULL,
  Reporte_PC VARCHAR(45) NULL,
  Reporte_NroMensaje VARCHAR(30) NULL,    -- bound as decimal text
  Reporte_Val1 VARCHAR(255) NULL,
  Reporte_Val2 VARCHAR(255) NULL,
  Reporte_Val3 VARCHAR(255) NULL,
  Reporte_RUS INT NULL,                   -- the constant 4
  Reporte_Direccion VARCHAR(255) NULL,
  Reporte_Ignicion VARCHAR(2) NULL,       -- "SI"/"NO" as text
  Reporte_IdEmpresa VARCHAR(255) NULL,    -- the company identifier as text
  KEY idx_dup (Reporte_IdDisp, Reporte_NroMensaje)  -- serves the duplicate check
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------- alert role
USE flespi_alerta;

-- Per-device event configuration: the event text and whether the event is an alarm.
CREATE TABLE IF NOT EXISTS dispositivos_configuracion (
  dispconf_id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  dispconf_dispid VARCHAR(255) NOT NULL,
  DispConf_NroEvento BIGINT NOT NULL,
  DispConf_Texto VARCHAR(255) NULL,
  dispconf_alarma INT NULL,               -- 1 marks an alarm
  KEY idx_disp_evento (dispconf_dispid, DispConf_NroEvento)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Alerts; every value arrives as text.
CREATE TABLE IF NOT EXISTS alertas (
  Alerta_Id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Alerta_DispID VARCHAR(255) NULL,
  Alerta_FechaGPS DATETIME NULL,          -- "YYYY-MM-DD HH:MM:SS" text in the service host's zone
  Alerta_FechaServidor DATETIME NULL,
  Alerta_EventoDescripcion TEXT NULL,
  Alerta_Evento VARCHAR(255) NULL,        -- the event number as received (+7, 0007 ...)
  Alerta_Latitud VARCHAR(400) NULL,       -- "%f" text: an absurd float can run to hundreds of digits
  Alerta_Longitud VARCHAR(400) NULL,
  Alerta_ReporteCompleto LONGTEXT NULL,   -- the record's re-encoding
  Alerta_Direccion VARCHAR(255) NULL,
  KEY idx_disp (Alerta_DispID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------- fleet tables (alert role's server)
USE gps;

CREATE TABLE IF NOT EXISTS dispositivos (
  IdDispositivo INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Disp_ID VARCHAR(255) NOT NULL,
  KEY idx_disp_id (Disp_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS asignacion_dispositivo (
  AsigDisp_Id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsigDisp_IdDispositivo INT NOT NULL,
  AsigDisp_IdMovil INT NOT NULL,
  AsigDisp_Estado INT NOT NULL DEFAULT 1,
  KEY idx_dispositivo (AsigDisp_IdDispositivo)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS moviles (
  idMovil INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  Movil_Estado INT NOT NULL DEFAULT 1
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS asignacion_integracion (
  AsigInt_Id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  AsigIntIdMovil INT NOT NULL,
  AsigIntIdEmpresa VARCHAR(255) NULL,     -- read as text; NULL, empty and "null" mean no company
  KEY idx_movil (AsigIntIdMovil)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
