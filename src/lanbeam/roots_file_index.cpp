#include "lanbeam/roots_file_index.h"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace lanbeam {
namespace {

struct Entry {
    unsigned long subjectHash = 0;
    long offset = 0;     // where its PEM block starts in the file
    bool added = false;  // already in the store: its subject never comes back here
};

struct RootsIndex {
    std::string path;
    std::vector<Entry> entries;
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reads the next certificate, in either PEM form a bundle may hold
// ("CERTIFICATE" or "TRUSTED CERTIFICATE"); other blocks and text between
// blocks are skipped.
X509Ptr readCertificate(BIO* bio) {
    return X509Ptr(PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr), &X509_free);
}

bool subjectHash(const X509_NAME* name, unsigned long& hash) {
    int ok = 0;
    hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok != 0;
}

// One pass through the file, one certificate parsed at a time and let go.
// The file is read through a small buffer, never held whole.
std::vector<Entry> indexFile(const std::string& path) {
    std::vector<Entry> entries;
    BioPtr bio(BIO_new_file(path.c_str(), "rb"), &BIO_free);
    if (!bio) return entries;
    for (;;) {
        const long offset = BIO_tell(bio.get());
        X509Ptr cert = readCertificate(bio.get());
        if (!cert) break;  // the end of the file, or a broken block: what follows is not read
        Entry entry{0, offset};
        if (subjectHash(X509_get_subject_name(cert.get()), entry.subjectHash)) entries.push_back(entry);
    }
    return entries;
}

X509Ptr readCertificateAt(const std::string& path, long offset) {
    BioPtr bio(BIO_new_file(path.c_str(), "rb"), &BIO_free);
    if (!bio || BIO_seek(bio.get(), offset) != 0) return X509Ptr(nullptr, &X509_free);
    return readCertificate(bio.get());
}

RootsIndex* indexOf(X509_LOOKUP* lookup) { return static_cast<RootsIndex*>(X509_LOOKUP_get_method_data(lookup)); }

// Hands back the store's own certificate of that subject, the way OpenSSL's
// lookups do: the caller takes a reference of its own, so the one that
// X509_OBJECT_set1_X509 took is given back at once.
int fromStore(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
    if (!X509_STORE_lock(store)) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
    X509_STORE_unlock(store);
    if (cert == nullptr || !X509_OBJECT_set1_X509(ret, cert)) return 0;
    X509_free(cert);
    return 1;
}

int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    RootsIndex* index = indexOf(lookup);
    unsigned long wanted = 0;
    if (type != X509_LU_X509 || index == nullptr || !subjectHash(name, wanted)) return 0;

    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    bool addedAny = false;
    for (auto& entry : index->entries) {
        if (entry.added || entry.subjectHash != wanted) continue;
        X509Ptr cert = readCertificateAt(index->path, entry.offset);
        unsigned long hash = 0;
        if (!cert || !subjectHash(X509_get_subject_name(cert.get()), hash) || hash != wanted) {
            continue;  // the file changed since it was indexed
        }
        // Every root of this subject goes in, as the whole file's would have:
        // verification picks among them.
        entry.added = true;
        addedAny = X509_STORE_add_cert(store, cert.get()) == 1 || addedAny;
    }
    ERR_clear_error();  // a duplicate refused by the store leaves an entry behind
    return addedAny ? fromStore(store, name, ret) : 0;
}

void freeIndex(X509_LOOKUP* lookup) {
    delete indexOf(lookup);
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* rootsFileMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("lanbeam roots file index");
        X509_LOOKUP_meth_set_get_by_subject(m, getBySubject);
        X509_LOOKUP_meth_set_free(m, freeIndex);
        return m;
    }();
    return method;
}

}  // namespace

void addRootsFileLookup(X509_STORE* store, const std::string& path) {
    // The store owns the lookup, and the lookup its index (freed with it).
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, rootsFileMethod());
    if (lookup == nullptr) return;
    delete indexOf(lookup);  // a second call for the same store gets the same lookup back
    auto index = std::make_unique<RootsIndex>();
    index->path = path;
    index->entries = indexFile(path);
    X509_LOOKUP_set_method_data(lookup, index.release());
    ERR_clear_error();  // the reader's end-of-file is no error
}

}  // namespace lanbeam
