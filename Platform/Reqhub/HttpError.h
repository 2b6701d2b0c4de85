/*
 * Defines errors that a handler can throw or pass on as a reply, each carrying the status it is
 * answered with. A concrete class chooses the status in its constructor, and no setter changes it
 * afterwards. Subclasses with more to report extend addDetails and call the parent's version
 * first.
 */
#pragma once

#include <string>
#include <vector>

#include "Reqhub/Types.h"
#include "Zeduvo/Errors.h"

namespace Reqhub {

// An error reply: a status code and the error's JSON as the body.
class HttpError : public Yx::BaseError {
public:
    static const std::string ATTR_STATUS;

    HttpError(StatusCode status, std::string type, Yx::CausePtr cause = nullptr);
    StatusCode getStatusCode() const { return status_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    StatusCode status_;
};

// The cause has no default here, so a caller without one must pass nullptr explicitly.
class BadRequestError : public HttpError {
public:
    explicit BadRequestError(Yx::CausePtr cause);
};

class NotFoundError : public HttpError {
public:
    explicit NotFoundError(Yx::CausePtr cause = nullptr);
};

class InternalServerError : public HttpError {
public:
    explicit InternalServerError(Yx::CausePtr cause);
};

class UnauthorizedError : public HttpError {
public:
    UnauthorizedError();
};

// Takes no cause, so the inherited default of nullptr applies.
class ForbiddenError : public HttpError {
public:
    ForbiddenError();
};

// 415 listing the content types the route accepts ("Accepted").
class UnsupportedMediaTypeError : public HttpError {
public:
    static const std::string ATTR_ACCEPTED;

    explicit UnsupportedMediaTypeError(std::vector<std::string> accepted);
    const std::vector<std::string>& getAccepted() const { return accepted_; }

protected:
    void addDetails(Json::Value& json) const override;

private:
    std::vector<std::string> accepted_;
};

} // namespace Reqhub
