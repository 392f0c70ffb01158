// A small result type used inside modules. An error is built where the failing call was made and
// carries its name and errno, so that a message can say what failed and why.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace common
{

struct Error
{
    int code = 0; // errno, or a module's own code
    std::string message;

    [[nodiscard]] static Error FromSyscall(const char* call, int err);
};

template <typename T> class [[nodiscard]] Result
{
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_(std::move(error)) {}

    explicit operator bool() const { return std::holds_alternative<T>(value_); }
    T& value() { return std::get<T>(value_); }
    const T& value() const { return std::get<T>(value_); }
    const Error& error() const { return std::get<Error>(value_); }

private:
    std::variant<T, Error> value_;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    explicit operator bool() const { return ok_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

} // namespace common
