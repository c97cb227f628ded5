// The indexed roots file: a handshake's root is found wherever it sits in the
// bundle and in either PEM form, only that root is parsed into the store, and
// an unknown root, a missing file or noise in the file find nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "lanbeam/roots_file_index.h"
#include "lanbeam/self_signed.h"

namespace {

namespace fs = std::filesystem;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The same certificate as "TRUSTED CERTIFICATE", the form with trust settings.
std::string trustedForm(const std::string& pem) {
    X509Ptr cert = parse(pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509_AUX(out.get(), cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

struct Verdict {
    bool trusted = false;
    int objectsInStore = 0;  // what the lookup parsed and kept
};

Verdict verifyWith(const std::string& bundlePath, const std::string& certPem) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    lanbeam::addRootsFileLookup(store.get(), bundlePath);
    X509Ptr cert = parse(certPem);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    Verdict verdict;
    verdict.trusted = X509_verify_cert(ctx.get()) == 1;
    verdict.objectsInStore = sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
    return verdict;
}

class RootsFileIndex : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            auto made = lanbeam::makeSelfSigned("DNS:root" + std::to_string(i) + ".test", "root " + std::to_string(i));
            ASSERT_EQ(made.error, "");
            roots.push_back(made.certPem);
        }
        dir = fs::temp_directory_path() / ("lanbeam-roots-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& text) {
        const fs::path path = dir / "bundle.pem";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::vector<std::string> roots;
    fs::path dir;
};

TEST_F(RootsFileIndex, FindsEachRootAndParsesOnlyThatOne) {
    const std::string bundle = write(roots[0] + roots[1] + trustedForm(roots[2]) + roots[3] + roots[4]);
    for (int i = 0; i < 5; ++i) {
        const Verdict verdict = verifyWith(bundle, roots[i]);
        EXPECT_TRUE(verdict.trusted) << "root " << i;
        EXPECT_EQ(verdict.objectsInStore, 1) << "root " << i;
    }
}

TEST_F(RootsFileIndex, NoiseBetweenBlocksIsSkipped) {
    auto key = lanbeam::makeSelfSigned("DNS:other.test", "other").keyPem;
    const std::string bundle =
        write("# a label line, as some bundles have\n" + roots[0] + "\n\n" + key + "text between\n" + roots[1]);
    EXPECT_TRUE(verifyWith(bundle, roots[0]).trusted);
    EXPECT_TRUE(verifyWith(bundle, roots[1]).trusted);
}

TEST_F(RootsFileIndex, WhatTheFileLacksIsNotTrusted) {
    struct Case {
        const char* name;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"root not in the file", write(roots[0] + roots[1])},
        {"missing file", (dir / "absent.pem").string()},
        {"empty file", write("")},
        {"no certificate in it", write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")},
    };
    for (const auto& c : cases) {
        const Verdict verdict = verifyWith(c.path, roots[4]);
        EXPECT_FALSE(verdict.trusted) << c.name;
        EXPECT_EQ(verdict.objectsInStore, 0) << c.name;
    }
}

}  // namespace
