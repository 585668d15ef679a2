// A value or the reason there is none. The reason is written where the failure
// happens, in words for the user's log, so callers pass it on rather than guess.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::base {

// The failure half of a result: converts to any Result<T> or Status.
struct Failure {
    std::string text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_void_v<T>, "use Status");

public:
    // Anything a T is made from, so a derived pointer makes a result of a base pointer.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Failure>)
    Result(U&& value) : m_value(std::forward<U>(value)) {}
    Result(Failure failure) : m_error(std::move(failure.text)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    // The value; only on success.
    T& value() & { return *m_value; }
    const T& value() const& { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    T& operator*() & { return *m_value; }
    const T& operator*() const& { return *m_value; }
    T&& operator*() && { return std::move(*m_value); }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }

    // Why there is no value; empty on success.
    const std::string& error() const { return m_error; }

    // The failure alone, to pass on from a function with another result type.
    Failure failure() const { return Failure{m_error}; }

private:
    std::optional<T> m_value;
    std::string m_error;
};

// Success or the reason for failing, for work that gives back no value.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : m_failed(true), m_error(std::move(failure.text)) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error; }
    Failure failure() const { return Failure{m_error}; }

private:
    bool m_failed = false;
    std::string m_error;
};

inline Status Ok() { return {}; }

}  // namespace korvane::base
