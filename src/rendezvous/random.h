// The cryptographic random source of the package (libsodium's).
#pragma once

#include <cstddef>
#include <string>

namespace qm::rendezvous {

// Makes libsodium ready; a process without a working random source stops here, as nothing
// in it could be trusted.
void InitSodium();

// `n` random bytes as lower-case hexadecimal (2n digits).
std::string RandomHex(size_t n);

}  // namespace qm::rendezvous
