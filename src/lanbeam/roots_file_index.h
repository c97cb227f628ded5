// A file of trusted roots that is read only for the roots a handshake asks
// for. A system bundle holds about 150 certificates; parsed all at once they
// cost close to 1 MB for the whole life of the program, while one handshake
// needs one or two of them.
#pragma once

#include <string>

struct x509_store_st;

namespace lanbeam {

// Adds a lookup to the store that finds roots in the PEM file at path. The
// file is indexed now (subject hash and place of each certificate, nothing
// kept parsed); a certificate is parsed and added to the store only when
// verification asks for its subject. A missing or unreadable file gives a
// lookup that finds nothing, as OpenSSL's own file lookup would.
void addRootsFileLookup(x509_store_st* store, const std::string& path);

}  // namespace lanbeam
