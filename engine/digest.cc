#include "engine/digest.h"

#include "common/base64.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace engine
{
namespace
{

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

struct AlgorithmName
{
    std::string_view name;
    DigestAlgorithm algorithm;
    std::size_t length;
};

// Names as RFC 9530's registry spells them; sha-1 only for what a user gives.
constexpr std::array<AlgorithmName, 3> kAlgorithms{{
    {"sha-1", DigestAlgorithm::kSha1, 20},
    {"sha-256", DigestAlgorithm::kSha256, 32},
    {"sha-512", DigestAlgorithm::kSha512, 64},
}};

const AlgorithmName* FindAlgorithm(std::string_view name)
{
    for (const AlgorithmName& a : kAlgorithms)
        if (common::EqualsIgnoreAsciiCase(a.name, name))
            return &a;
    return nullptr;
}

const AlgorithmName& Describe(DigestAlgorithm algorithm)
{
    for (const AlgorithmName& a : kAlgorithms)
        if (a.algorithm == algorithm)
            return a;
    return kAlgorithms[1];
}

const EVP_MD* MessageDigest(DigestAlgorithm algorithm)
{
    switch (algorithm)
    {
    case DigestAlgorithm::kSha1:
        return EVP_sha1();
    case DigestAlgorithm::kSha256:
        return EVP_sha256();
    case DigestAlgorithm::kSha512:
        return EVP_sha512();
    }
    return EVP_sha256();
}

// Splits a comma-separated field into its members, trimmed; empty members dropped.
std::vector<std::string_view> Members(std::string_view value)
{
    std::vector<std::string_view> out;
    while (!value.empty())
    {
        const std::size_t comma = value.find(',');
        const std::string_view member = common::TrimView(value.substr(0, comma));
        if (!member.empty())
            out.push_back(member);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

// The strongest of the members `decode` accepts (a longer digest is a stronger one here).
template <typename Decode> std::optional<ExpectedDigest> Strongest(std::string_view value, Decode decode)
{
    std::optional<ExpectedDigest> best;
    for (const std::string_view member : Members(value))
    {
        const std::size_t eq = member.find('=');
        if (eq == std::string_view::npos)
            continue;
        const AlgorithmName* a = FindAlgorithm(common::TrimView(member.substr(0, eq)));
        // A server's word in sha-1 proves little; only the registry's active algorithms count.
        if (a == nullptr || a->algorithm == DigestAlgorithm::kSha1)
            continue;
        std::optional<std::string> bytes = decode(common::TrimView(member.substr(eq + 1)));
        if (!bytes || bytes->size() != a->length)
            continue;
        if (!best || Describe(best->algorithm).length < a->length)
            best = ExpectedDigest{a->algorithm, std::move(*bytes)};
    }
    return best;
}

} // namespace

std::optional<ExpectedDigest> ParseChecksum(std::string_view text)
{
    text = common::TrimView(text);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    const AlgorithmName* a = FindAlgorithm(text.substr(0, eq));
    const std::string_view hex = text.substr(eq + 1);
    if (a == nullptr || hex.size() != a->length * 2)
        return std::nullopt;
    std::string bytes(a->length, '\0');
    for (std::size_t i = 0; i < a->length; ++i)
    {
        const int high = common::HexDigitValue(hex[2 * i]);
        const int low = common::HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<char>(high * 16 + low);
    }
    return ExpectedDigest{a->algorithm, std::move(bytes)};
}

std::string FormatChecksum(const ExpectedDigest& digest)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(Describe(digest.algorithm).name);
    text += '=';
    for (const char c : digest.bytes)
    {
        const auto byte = static_cast<unsigned char>(c);
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

std::optional<ExpectedDigest> ParseDigestField(std::string_view value)
{
    return Strongest(value,
                     [](std::string_view item) -> std::optional<std::string>
                     {
                         // A structured-field byte sequence: the base64 between two colons.
                         if (item.size() < 2 || item.front() != ':' || item.back() != ':')
                             return std::nullopt;
                         return common::DecodeBase64(item.substr(1, item.size() - 2));
                     });
}

std::optional<ExpectedDigest> ParseLegacyDigestField(std::string_view value)
{
    return Strongest(value, [](std::string_view item) { return common::DecodeBase64(item); });
}

struct Hasher::Context
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>())
{
    failed_ = context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, MessageDigest(algorithm), nullptr) != 1;
}

Hasher::~Hasher() = default;

void Hasher::Update(std::span<const char> bytes)
{
    if (!failed_ && !bytes.empty())
        failed_ = EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1;
}

std::string Hasher::Final()
{
    if (failed_)
        return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    failed_ = true; // no use after this
    if (EVP_DigestFinal_ex(context_->ctx, out.data(), &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

bool HashFileRange(int fd, std::uint64_t offset, std::uint64_t length, std::span<Hasher* const> hashers)
{
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadBlock)), '\0');
    while (length > 0)
    {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, block.size()));
        const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const std::span<const char> got(block.data(), static_cast<std::size_t>(n));
        for (Hasher* h : hashers)
            h->Update(got);
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

InOrderHasher::InOrderHasher(std::string path, std::vector<DigestAlgorithm> algorithms)
    : path_(std::move(path)), algorithms_(std::move(algorithms))
{
    for (const DigestAlgorithm a : algorithms_)
        hashers_.push_back(std::make_unique<Hasher>(a));
}

void InOrderHasher::Discard()
{
    std::scoped_lock lock(mutex_);
    discarded_ = true;
}

InOrderHasher::~InOrderHasher()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void InOrderHasher::OnDisk(std::uint64_t offset, std::uint64_t length)
{
    std::scoped_lock lock(mutex_);
    NoteLocked(offset, length);
}

void InOrderHasher::NoteLocked(std::uint64_t offset, std::uint64_t length)
{
    if (length == 0 || failed_)
        return;
    std::uint64_t begin = offset;
    std::uint64_t end = offset + length;
    if (end <= front_)
        return;
    begin = std::max(begin, front_);
    // Merge with every noted interval it touches; the list stays sorted and apart.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    merged.reserve(noted_.size() + 1);
    bool placed = false;
    for (const auto& [b, e] : noted_)
    {
        if (e < begin)
            merged.emplace_back(b, e);
        else if (b > end)
        {
            if (!placed)
                merged.emplace_back(begin, end);
            placed = true;
            merged.emplace_back(b, e);
        }
        else
        {
            begin = std::min(begin, b);
            end = std::max(end, e);
        }
    }
    if (!placed)
        merged.emplace_back(begin, end);
    noted_ = std::move(merged);
}

void InOrderHasher::Written(std::uint64_t offset, std::span<const char> bytes)
{
    {
        std::scoped_lock lock(mutex_);
        if (hashing_ || offset != front_ || failed_)
        {
            // Not at the front, or another thread hashes: the bytes wait on disk.
            NoteLocked(offset, bytes.size());
            return;
        }
        hashing_ = true;
    }
    // This thread alone hashes now (hashing_), so the hashers need no lock.
    for (const auto& h : hashers_)
        h->Update(bytes);
    {
        std::scoped_lock lock(mutex_);
        front_ += bytes.size();
    }
    CatchUp();
}

void InOrderHasher::CatchUp()
{
    while (true)
    {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        {
            std::scoped_lock lock(mutex_);
            // Noted intervals wholly behind the front describe bytes already hashed.
            while (!noted_.empty() && noted_.front().second <= front_)
                noted_.erase(noted_.begin());
            if (failed_ || noted_.empty() || noted_.front().first > front_)
            {
                hashing_ = false;
                return;
            }
            begin = front_;
            end = noted_.front().second;
            noted_.erase(noted_.begin());
        }
        const bool ok = ReadBack(begin, end - begin);
        std::scoped_lock lock(mutex_);
        if (ok)
            front_ = end;
        else
            failed_ = true;
    }
}

bool InOrderHasher::ReadBack(std::uint64_t offset, std::uint64_t length)
{
    if (fd_ < 0)
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
        return false;
    std::vector<Hasher*> hashers;
    for (const auto& h : hashers_)
        hashers.push_back(h.get());
    return HashFileRange(fd_, offset, length, hashers);
}

std::vector<std::string> InOrderHasher::Finish(std::uint64_t size)
{
    std::uint64_t front = 0;
    bool discarded = false;
    {
        std::scoped_lock lock(mutex_);
        if (hashing_)
            return {};
        hashing_ = true; // for good: nothing is hashed after this
        front = front_;
        discarded = discarded_ || failed_ || front_ > size;
        noted_.clear();
    }
    if (discarded)
    {
        // What was hashed no longer stands for the file: all of it again, from disk.
        hashers_.clear();
        for (const DigestAlgorithm a : algorithms_)
            hashers_.push_back(std::make_unique<Hasher>(a));
        front = 0;
    }
    if (front < size && !ReadBack(front, size - front))
        return {};
    std::vector<std::string> digests;
    for (const auto& h : hashers_)
    {
        digests.push_back(h->Final());
        if (digests.back().empty())
            return {};
    }
    return digests;
}

std::uint64_t InOrderHasher::HashedFront() const
{
    std::scoped_lock lock(mutex_);
    return front_;
}

} // namespace engine
