#pragma once

#include <QtGlobal>

// Program-wide constants. Classes that take an address or port accept it as an argument
// with these defaults; the program itself never takes a port from anywhere else.
inline constexpr char APP_NAME[] = "Quorvane";
inline constexpr char ORG_NAME[] = "Brackenfold";
inline constexpr char WINDOW_TITLE[] = "Quorvane - Anonymous P2P E2EE";
inline constexpr char TOR_SOCKS_ADDR[] = "127.0.0.1";
inline constexpr quint16 TOR_SOCKS_PORT = 9150;
inline constexpr quint16 TOR_CONTROL_PORT = 9151;
// The onion service's virtual port and the local listener behind it.
inline constexpr quint16 SERVICE_PORT = 8000;
