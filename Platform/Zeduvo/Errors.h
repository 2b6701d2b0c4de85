#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace Yx {

// An error object: operations return an owned pointer to one, null on success.
class IError {
public:
    virtual ~IError() = default;
    virtual Json::Value toJson() const = 0;
};

using ErrorPtr = std::unique_ptr<IError>;
using CausePtr = std::unique_ptr<const IError>;

// Common base: a type name, an optional message, optional details and an
// optional cause, rendered as {"Type": ..., "Message": ..., <details>, "Cause": {...}}.
class BaseError : public IError {
public:
    static const std::string ATTR_TYPE;
    static const std::string ATTR_MESSAGE;
    static const std::string ATTR_CAUSE;

    BaseError(std::string type, std::string message, CausePtr cause = nullptr);

    Json::Value toJson() const override;

    const std::string& getType() const { return type_; }
    const std::string& getMessage() const { return message_; }
    const IError* getCause() const { return cause_.get(); }

protected:
    // Adds the members that are particular to an error class.
    virtual void addDetails(Json::Value& json) const;

private:
    std::string type_;
    std::string message_;
    CausePtr cause_;
};

// An error that names the key, value, element or resource concerned ("Name").
// One made without a name (where there is nothing to name, such as a body
// that is no JSON at all) has no "Name" member.
class NamedError : public BaseError {
public:
    static const std::string ATTR_NAME;

    NamedError(std::string type, std::string name, CausePtr cause);
    NamedError(std::string type, CausePtr cause);
    // With a message that says what failed; an empty name is left out.
    NamedError(std::string type, std::string name, std::string message, CausePtr cause);
    const std::string& getName() const { return name_; }
    bool hasName() const { return named_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    std::string name_;
    bool named_ = true;
};

// An unexpected failure; the identifier names the place that failed ("Id").
class UnexpectedError : public BaseError {
public:
    static const std::string ATTR_ID;

    explicit UnexpectedError(std::string siteId, CausePtr cause = nullptr);
    UnexpectedError(std::string siteId, std::string message, CausePtr cause);
    const std::string& getId() const { return id_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    std::string id_;
};

#define YX_NAMED_ERROR(Class)                                                       \
    class Class : public NamedError {                                               \
    public:                                                                         \
        explicit Class(std::string name, CausePtr cause = nullptr)                  \
            : NamedError(#Class, std::move(name), std::move(cause)) {}              \
        Class() : NamedError(#Class, nullptr) {}                                    \
        Class(std::string name, std::string message, CausePtr cause)                \
            : NamedError(#Class, std::move(name), std::move(message), std::move(cause)) {} \
    };

#define YX_PLAIN_ERROR(Class)                                                       \
    class Class : public BaseError {                                                \
    public:                                                                         \
        explicit Class(CausePtr cause = nullptr)                                    \
            : BaseError(#Class, std::string(), std::move(cause)) {}                 \
        Class(std::string message, CausePtr cause)                                  \
            : BaseError(#Class, std::move(message), std::move(cause)) {}            \
    };

YX_NAMED_ERROR(InvalidValueError)
YX_NAMED_ERROR(MissingElementError)
YX_NAMED_ERROR(InvalidElementError)
YX_NAMED_ERROR(ReadError)
YX_NAMED_ERROR(WriteError)
YX_NAMED_ERROR(UnknownResourceError)
YX_NAMED_ERROR(UnsupportedError)
YX_NAMED_ERROR(DuplicateIdentifierError)
YX_NAMED_ERROR(MoveError)

YX_PLAIN_ERROR(NotAllowedError)
YX_PLAIN_ERROR(NoProjectOpenedError)
YX_PLAIN_ERROR(CancellationError)
YX_PLAIN_ERROR(OutOfMemoryError)
YX_PLAIN_ERROR(NetworkError)

#undef YX_NAMED_ERROR
#undef YX_PLAIN_ERROR

// A list of validation messages ("Messages").
class ValidationError : public BaseError {
public:
    static const std::string ATTR_MESSAGES;

    explicit ValidationError(std::vector<std::string> messages, CausePtr cause = nullptr);
    const std::vector<std::string>& getMessages() const { return messages_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    std::vector<std::string> messages_;
};

// A warning of a given kind with a message: {"Type": "Warning", "WarningType": ..., "Message": ...}.
class Warning : public BaseError {
public:
    static const std::string ATTR_WARNING_TYPE;

    Warning(std::string warningType, std::string message, CausePtr cause = nullptr);
    const std::string& getWarningType() const { return warningType_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    std::string warningType_;
};

} // namespace Yx
