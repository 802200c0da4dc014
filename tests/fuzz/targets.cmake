# The libFuzzer targets, one per reader of outside data:
#   sw_fuzz_target(<name> SOURCE <entry file> LIBS <libraries>)
# The includer defines sw_fuzz_target: tests/fuzz/CMakeLists.txt builds the
# fuzzers, tests/fuzz/replay.cmake builds a ctest replay of the kept inputs.
# Crash inputs live in regressions/<name>/, hand-made seeds in corpus/<name>/.
sw_fuzz_target(zsl SOURCE zsl_fuzz.cpp LIBS sw_files)
sw_fuzz_target(lst SOURCE lst_fuzz.cpp LIBS sw_files)
sw_fuzz_target(ini SOURCE ini_fuzz.cpp LIBS sw_files)
sw_fuzz_target(signature SOURCE signature_fuzz.cpp LIBS sw_files)
sw_fuzz_target(lzma SOURCE lzma_fuzz.cpp LIBS sw_files)
# The URL parser's target goes here, with its seeds in corpus/url/:
sw_fuzz_target(url SOURCE url_fuzz.cpp LIBS sw_network)
