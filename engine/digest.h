// Integrity checks of a finished download. A task may carry an expected digest the user gave
// ("sha-256=<hex>", sha-512 and sha-1 too) and one its server declared for the whole representation
// (Repr-Digest, or the older Digest header); both are checked after the last byte. A Content-Digest
// on a ranged answer covers only the bytes of that answer and is checked against them as they arrive.
//
// Hashing is OpenSSL's EVP. The file is hashed in order: the bytes that arrive at the hashed front
// are hashed as they are written, and only what arrived out of order (the later ranges) is read back
// from the file at the end (see InOrderHasher).
#pragma once

#include "engine/internal.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine
{

enum class DigestAlgorithm
{
    kSha1,
    kSha256,
    kSha512,
};

// An expected digest: the algorithm and the raw digest bytes.
struct ExpectedDigest
{
    DigestAlgorithm algorithm = DigestAlgorithm::kSha256;
    std::string bytes;
    friend bool operator==(const ExpectedDigest&, const ExpectedDigest&) = default;
};

// "sha-256=<hex>" (also "sha-512=", "sha-1="; names in any case, hex in any case, of exactly the
// algorithm's length). Empty when the text has another shape.
[[nodiscard]] std::optional<ExpectedDigest> ParseChecksum(std::string_view text);
// The user's form back: "sha-256=<lower-case hex>".
[[nodiscard]] std::string FormatChecksum(const ExpectedDigest& digest);

// The strongest digest a server declares in a Repr-Digest or Content-Digest field (a structured
// dictionary: `sha-256=:<base64>:, sha-512=:<base64>:`), sha-512 before sha-256; algorithms we do
// not know and malformed members are skipped.
[[nodiscard]] std::optional<ExpectedDigest> ParseDigestField(std::string_view value);
// The same for the older Digest field (`SHA-256=<base64>`, comma-separated).
[[nodiscard]] std::optional<ExpectedDigest> ParseLegacyDigestField(std::string_view value);

// One running hash. Not copyable; freed with the object.
class Hasher
{
public:
    explicit Hasher(DigestAlgorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    [[nodiscard]] DigestAlgorithm Algorithm() const { return algorithm_; }
    void Update(std::span<const char> bytes);
    // The raw digest; the hasher must not be used afterwards. Empty when OpenSSL failed.
    [[nodiscard]] std::string Final();

private:
    struct Context;
    DigestAlgorithm algorithm_;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

// Hashes bytes [offset, offset + length) of the open file `fd` into every hasher given; false when
// the file cannot be read that far.
[[nodiscard]] bool HashFileRange(int fd, std::uint64_t offset, std::uint64_t length, std::span<Hasher* const> hashers);

// Hashes a file from its first byte while several ranges write it at once. A write that lands at the
// hashed front is hashed at once, on the writer's thread, from the bytes in hand. Writes beyond the
// front are only noted; when the front reaches bytes already on disk (the range before them finished),
// the writer that brought it there reads them back while they are still in the page cache and hashes
// them, until it meets the live edge of the next range, whose writes are then hashed as they come. So
// most bytes are hashed while the download runs, and Finish reads back only what is left.
//
// Exactly one thread hashes at a time (`hashing_`); the lock is held only to hand over that role and
// to note intervals, never across hashing or file I/O.
class InOrderHasher
{
public:
    // `path` is read back; `algorithms` are hashed side by side.
    InOrderHasher(std::string path, std::vector<DigestAlgorithm> algorithms);
    ~InOrderHasher();
    InOrderHasher(const InOrderHasher&) = delete;
    InOrderHasher& operator=(const InOrderHasher&) = delete;

    // Bytes [offset, offset + length) are on disk already (a resumed range's earlier progress).
    void OnDisk(std::uint64_t offset, std::uint64_t length);
    // Bytes written at `offset`; call after the write succeeded, with the bytes written.
    void Written(std::uint64_t offset, std::span<const char> bytes);
    // After the last write: reads back what is left up to `size` and returns one raw digest per
    // algorithm, in the order given; empty when the file cannot be read.
    [[nodiscard]] std::vector<std::string> Finish(std::uint64_t size);
    // Bytes already hashed were written again (a part that failed its own check): Finish then hashes
    // the whole file from disk.
    void Discard();
    // Bytes hashed so far (for tests and benchmarks).
    [[nodiscard]] std::uint64_t HashedFront() const;

private:
    // Reads back and hashes the noted intervals that continue the front; run by the hashing thread.
    void CatchUp();
    void NoteLocked(std::uint64_t offset, std::uint64_t length);
    bool ReadBack(std::uint64_t offset, std::uint64_t length);

    std::string path_;
    int fd_ = -1;                                  // opened on first read-back; used by the hashing thread only
    std::vector<std::unique_ptr<Hasher>> hashers_; // used by the hashing thread only
    mutable std::mutex mutex_;
    std::uint64_t front_ = 0; // guarded by mutex_
    bool hashing_ = false;    // guarded by mutex_; a thread hashes now
    bool failed_ = false;     // guarded by mutex_; a read-back failed
    bool discarded_ = false;  // guarded by mutex_; Finish starts from byte 0
    std::vector<DigestAlgorithm> algorithms_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> noted_; // guarded by mutex_; [begin, end), sorted, apart
};

} // namespace engine
