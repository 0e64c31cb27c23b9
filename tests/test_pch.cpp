// Holds the precompiled header the window tests share.
