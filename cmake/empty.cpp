// Intentionally empty: see zembra_library in the top-level CMakeLists.txt.
