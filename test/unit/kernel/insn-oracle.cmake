# The instruction decoder against LLVM's disassembler, binutils' libopcodes and Zydis, on a corpus
# the test generates (insn-oracle/). Host only: the disassemblers are the host's libraries.
find_library(INSN_ORACLE_LLVM NAMES LLVM-14 PATHS /usr/lib/llvm-14/lib NO_DEFAULT_PATH)
find_library(INSN_ORACLE_OPCODES NAMES opcodes)
find_library(INSN_ORACLE_BFD NAMES bfd)
find_library(INSN_ORACLE_ZYDIS NAMES Zydis)
if(INSN_ORACLE_LLVM AND INSN_ORACLE_OPCODES AND INSN_ORACLE_BFD AND INSN_ORACLE_ZYDIS)
  add_executable(kernel-insn-oracle-test ${CMAKE_CURRENT_LIST_DIR}/insn-oracle/insn-oracle-test.cc)
  target_include_directories(kernel-insn-oracle-test SYSTEM PRIVATE /usr/lib/llvm-14/include)
  target_link_libraries(kernel-insn-oracle-test PRIVATE kernel_lib_host corvane_host_flags GTest::gtest_main
      ${INSN_ORACLE_LLVM} ${INSN_ORACLE_OPCODES} ${INSN_ORACLE_BFD} ${INSN_ORACLE_ZYDIS})
  gtest_discover_tests(kernel-insn-oracle-test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
else()
  message(WARNING "llvm-14-dev, binutils-dev or libzydis-dev missing: no instruction decoder oracle test")
endif()
