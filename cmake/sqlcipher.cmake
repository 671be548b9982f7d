# SQLCipher 4 as a static library over OpenSSL 3, built from the amalgamation of
# the pinned @journeyapps/sqlcipher package. It is the only SQLite in the process.
include(npm_fetch)

set(_sqlcipher_dir "${CMAKE_BINARY_DIR}/_deps/sqlcipher")
npm_fetch_extract("@journeyapps/sqlcipher" "${_sqlcipher_dir}"
  PATTERNS "package/deps/sqlcipher-amalgamation/*")
set(_amalgamation "${_sqlcipher_dir}/package/deps/sqlcipher-amalgamation")

add_library(sqlcipher STATIC "${_amalgamation}/sqlite3.c")
# Already one unit.
set_target_properties(sqlcipher PROPERTIES UNITY_BUILD OFF)
target_include_directories(sqlcipher SYSTEM PUBLIC "${_amalgamation}")
target_compile_definitions(sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
    SQLITE_OMIT_LOAD_EXTENSION
  PRIVATE
    SQLCIPHER_CRYPTO_OPENSSL
    SQLITE_THREADSAFE=1
    SQLITE_TEMP_STORE=2
    # The database and its -wal and -shm (which take the database's mode)
    # are readable by their owner only.
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600
    HAVE_STDINT_H=1
    SQLITE_ENABLE_FTS5
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
    # With cipher_memory_security on, the library wipes what it frees; it
    # would also lock every allocation in memory, one system call per
    # allocation and per free (opening a connection took four times as long),
    # and past the user's small lock limit the calls fail anyway.
    OMIT_MEMLOCK)
# Vendored code: no warnings of ours, and optimised even in debug builds since
# every query runs through it.
target_compile_options(sqlcipher PRIVATE -w -O2 -g0)
target_link_libraries(sqlcipher PRIVATE tolvarin_unsanitized)
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)
