// The texts of the anchor protocol's errors. Callers and tests compare them verbatim.
#pragma once

#include <string_view>

namespace wire::text {

inline constexpr std::string_view kFrameTooLarge = "marco demasiado grande (";
inline constexpr std::string_view kWriteFrame = "escribir marco";
inline constexpr std::string_view kReadFrame = "leer marco";
inline constexpr std::string_view kInvalidFrame = "marco no válido";
inline constexpr std::string_view kEarlyEnd = "fin del flujo tras ";  // + K + " bytes"

inline constexpr std::string_view kPutRefused = "el ancla rechazó el adjunto: ";
inline constexpr std::string_view kPutNoReply = "blob sin respuesta";
inline constexpr std::string_view kGetNoReply = "sin respuesta";
inline constexpr std::string_view kGetTooLong = "flujo más largo que el límite";
inline constexpr std::string_view kSourceShort = "blob más corto que su tamaño";

}  // namespace wire::text
