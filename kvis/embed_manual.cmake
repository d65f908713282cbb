# Writes OUT, a C++ file whose ManualText() returns the text of IN.
file(READ "${IN}" text)
file(WRITE "${OUT}" "// Made from K_MANUAL.TXT at build time.\n#include \"kvis/kvis.h\"\n"
  "namespace krx::kvis {\nstd::string_view ManualText() {\n  static constexpr char TEXT[] = R\"KVISMANUAL(${text})KVISMANUAL\";\n"
  "  return {TEXT, sizeof TEXT - 1};\n}\n}  // namespace krx::kvis\n")
