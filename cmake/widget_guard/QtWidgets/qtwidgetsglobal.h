// Placed first on the include path of the core libraries. Every Qt Widgets header
// includes this one, so a widget header in session/tor/media/transfer stops the build.
// clang-format off
#error "Qt Widgets headers are not allowed in Quorvane's core libraries (base, session, tor, media, transfer)"
// clang-format on
