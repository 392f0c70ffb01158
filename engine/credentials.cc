#include "engine/credentials.h"

#include "common/text.h"
#include "engine/digest.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace engine
{
namespace
{

constexpr std::string_view kLoginTag = "BRENNOWAY-LOGIN/1";
constexpr std::string_view kHeadersEnding = ".headers";

} // namespace

std::string PercentDecodeBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int high = common::HexDigitValue(text[i + 1]);
            const int low = common::HexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0)
            {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Every byte outside the unreserved set escaped, so a line of the file holds no separator.
std::string PercentEncodeBytes(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += c;
        else
        {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string SplitCredentials(std::string_view url, std::optional<Credentials>& login)
{
    login.reset();
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos)
        return std::string(url);
    const std::size_t authority_start = separator + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const std::string_view info = authority.substr(0, at);
    const std::size_t colon = info.find(':');
    Credentials found{PercentDecodeBytes(info.substr(0, colon)),
                      colon == std::string_view::npos ? std::string() : PercentDecodeBytes(info.substr(colon + 1))};
    if (!found.user.empty())
        login = std::move(found);
    std::string bare(url.substr(0, authority_start));
    bare.append(authority.substr(at + 1));
    bare.append(url.substr(authority_end));
    return bare;
}

std::string CredentialStore::FileOf(const std::string& target, std::string_view ending) const
{
    Hasher hasher(DigestAlgorithm::kSha256);
    hasher.Update(target);
    const std::string digest = hasher.Final();
    // The hex of the digest, through the checksum form without its "sha-256=".
    const std::string hex = FormatChecksum(ExpectedDigest{DigestAlgorithm::kSha256, digest}).substr(8);
    return common::JoinPath(folder_, hex + std::string(ending));
}

bool CredentialStore::WriteFile(const std::string& file, const std::string& text) const
{
    // The program's state folder and the logins folder in it are the user's alone.
    const std::size_t cut = folder_.find_last_of('/');
    if ((cut != std::string::npos && cut > 0 && !platform::CreatePrivateDirectory(folder_.substr(0, cut))) ||
        !platform::CreatePrivateDirectory(folder_))
        return false;
    return platform::WritePrivateFileAtomic(file, text);
}

bool CredentialStore::SaveHeaders(const std::string& target, const std::string& text) const
{
    if (folder_.empty() || target.empty())
        return false;
    return WriteFile(FileOf(target, kHeadersEnding), text);
}

std::string CredentialStore::LoadHeaders(const std::string& target) const
{
    if (folder_.empty() || target.empty())
        return {};
    const std::string file = FileOf(target, kHeadersEnding);
    return platform::PathExists(file) ? platform::ReadSmallFile(file) : std::string();
}

bool CredentialStore::Save(const std::string& target, const Credentials& login) const
{
    if (folder_.empty() || target.empty())
        return false;
    std::string text(kLoginTag);
    text.append("\ntarget=").append(PercentEncodeBytes(target));
    text.append("\nuser=").append(PercentEncodeBytes(login.user));
    text.append("\npassword=").append(PercentEncodeBytes(login.password));
    text.append("\n");
    return WriteFile(FileOf(target), text);
}

std::optional<Credentials> CredentialStore::Load(const std::string& target) const
{
    if (folder_.empty() || target.empty())
        return std::nullopt;
    const std::string text = platform::ReadSmallFile(FileOf(target));
    std::string_view rest = text;
    if (!rest.starts_with(kLoginTag))
        return std::nullopt;
    Credentials login;
    std::string stored_target;
    while (!rest.empty())
    {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value = PercentDecodeBytes(line.substr(eq + 1));
        if (key == "target")
            stored_target = value;
        else if (key == "user")
            login.user = value;
        else if (key == "password")
            login.password = value;
    }
    // The name is a hash: the file must say it belongs to this very target.
    if (stored_target != target || login.user.empty())
        return std::nullopt;
    return login;
}

void CredentialStore::Forget(const std::string& target) const
{
    if (folder_.empty() || target.empty())
        return;
    // Most tasks never had a login: nothing is made (not even the writers' lock file) for them.
    for (const std::string& file : {FileOf(target), FileOf(target, kHeadersEnding)})
        if (platform::PathExists(file) || platform::PathExists(file + ".tmp"))
            (void)platform::RemoveAtomicFile(file, nullptr);
}

std::string DefaultCredentialFolder()
{
    const std::string state = platform::StateFolder();
    return state.empty() ? std::string() : state + "/logins";
}

} // namespace engine
