#pragma once

#include <optional>
#include <utility>

#include <QString>

// A failure with the text shown to the user and, where the source has one, a numeric code.
class Error
{
public:
    Error() = default;
    explicit Error(QString message, int code = 0)
        : m_message(std::move(message))
        , m_code(code)
    {
    }

    const QString &message() const { return m_message; }
    int code() const { return m_code; }

private:
    QString m_message;
    int m_code = 0;
};

// The outcome of an operation that either yields a value or fails with an error of type E.
// E needs a message() returning the user text.
template<typename T, typename E = Error>
class [[nodiscard]] Result
{
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(E error)
        : m_error(std::move(error))
    {
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    const T &value() const & { return *m_value; }
    T &value() & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    const T &operator*() const & { return *m_value; }
    const T *operator->() const { return &*m_value; }

    const E &error() const { return *m_error; }
    QString errorText() const { return m_error ? m_error->message() : QString(); }

private:
    std::optional<T> m_value;
    std::optional<E> m_error;
};

template<typename E>
class [[nodiscard]] Result<void, E>
{
public:
    Result() = default;
    Result(E error)
        : m_error(std::move(error))
    {
    }

    static Result success() { return Result(); }

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    const E &error() const { return *m_error; }
    QString errorText() const { return m_error ? m_error->message() : QString(); }

private:
    std::optional<E> m_error;
};
