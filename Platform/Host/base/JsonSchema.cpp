/*
 * Validates JSON values with valijson and turns the outcome into an ErrorPtr, where null means
 * valid. A schema named as a module resource is parsed once and then shared from a process-wide
 * cache under a mutex; a schema given as a value is parsed on each call and touches no shared
 * state. Both ways end in the same validation step, which runs without the lock.
 */
#include "Host/base/JsonSchema.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <valijson/adapters/jsoncpp_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace Yx {

namespace {

// Passed to each UnexpectedError made here, so it does not tell a schema that failed to load from
// a validator that threw.
constexpr const char* kSchemaSite = "8d0d6a7e-3f7b-4f57-9a4c-5b1f3b0e2c61";

std::mutex cacheMutex;
// The name is compared exactly, so two spellings that differ in case get separate entries even
// where the module finds the same resource.
std::map<std::pair<const RV_1_1::Module*, std::string>, std::shared_ptr<const valijson::Schema>> cache;

// Holds the lock over the whole load, so threads asking for the same schema parse it once; the
// module's own mutex is taken inside it. Failures return null before anything is cached, so the
// next call tries again.
std::shared_ptr<const valijson::Schema> loadSchema(const std::string& name, RV_1_1::Module& module)
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    auto key = std::make_pair(static_cast<const RV_1_1::Module*>(&module), name);
    if (auto found = cache.find(key); found != cache.end())
        return found->second;
    size_t size = 0;
    const char* bytes = module.getResource(name, "METADATA", true, size);
    if (!bytes)
        return nullptr;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    if (!reader->parse(bytes, bytes + size, &document, &errors) || !document.isObject())
        return nullptr;
    auto schema = std::make_shared<valijson::Schema>();
    try {
        valijson::SchemaParser parser;
        valijson::adapters::JsonCppAdapter adapter(document);
        // Throws on a schema it cannot read; the partly filled schema is then dropped uncached.
        parser.populateSchema(adapter, *schema);
    } catch (const std::exception&) {
        return nullptr;
    }
    cache.emplace(key, schema);
    return schema;
}

} // namespace

namespace {

ErrorPtr validateAgainst(const valijson::Schema& schema, const Json::Value& value)
{
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::JsonCppAdapter target(value);
    bool valid = false;
    try {
        valid = validator.validate(schema, target, &results);
    } catch (const std::exception&) {
        return std::make_unique<UnexpectedError>(kSchemaSite);
    }
    if (valid)
        return nullptr;
    // Takes the errors out of the results one by one. The context parts are joined without a
    // separator, so "<root>" and "[size]" give "<root>[size]: " and then the description.
    std::vector<std::string> messages;
    valijson::ValidationResults::Error error;
    while (results.popError(error)) {
        std::string where;
        for (const std::string& part : error.context)
            where += part;
        messages.push_back(where + ": " + error.description);
    }
    return std::make_unique<ValidationError>(std::move(messages));
}

} // namespace

ErrorPtr validateJson(const Json::Value& value, const RV_1_1::String& resourceName, RV_1_1::Module& module)
{
    // The shared pointer keeps the schema alive during validation, which happens after the cache
    // lock is released.
    std::shared_ptr<const valijson::Schema> schema = loadSchema(resourceName.stringUTF8(), module);
    if (!schema)
        return std::make_unique<UnexpectedError>(kSchemaSite);
    return validateAgainst(*schema, value);
}

ErrorPtr validateJson(const Json::Value& value, const Json::Value& document)
{
    if (!document.isObject())
        return std::make_unique<UnexpectedError>(kSchemaSite);
    valijson::Schema schema;
    try {
        valijson::SchemaParser parser;
        valijson::adapters::JsonCppAdapter adapter(document);
        parser.populateSchema(adapter, schema);
    } catch (const std::exception&) {
        return std::make_unique<UnexpectedError>(kSchemaSite);
    }
    return validateAgainst(schema, value);
}

} // namespace Yx
