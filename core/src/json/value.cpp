/*
 * Converts between JSON text and the Value tree: read_into walks the Reader recursively, picking
 * the Value alternative from the first byte of each value, and write_value walks a Value with
 * std::visit and emits through Writer. read_value adds a finish check so trailing text fails, and
 * the two write functions differ only in the flag passed to Writer.
 */
#include "orvelle_core/json/value.hpp"

#include "orvelle_core/json/reader.hpp"
#include "orvelle_core/json/writer.hpp"

namespace orvelle_core::json {

// Returns null both for a non-object and for a missing key, so the result alone cannot tell those
// two cases apart.
const Value* Value::find(std::string_view key) const {
    const auto* object = get_if<Object>();
    if (object == nullptr)
        return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

namespace {

bool read_into(Reader& reader, Value& out) {
    const int c = reader.peek();
    switch (c) {
        case 'n': {
            bool was_null = false;
            if (!reader.read_null_if_present(was_null))
                return false;
            out = Value(nullptr);
            return true;
        }
        case 't':
        case 'f': {
            bool value = false;
            if (!reader.read_bool(value))
                return false;
            out = Value(value);
            return true;
        }
        case '"': {
            std::string text;
            if (!reader.read_string(text))
                return false;
            out = Value(std::move(text));
            return true;
        }
        case '[': {
            if (!reader.enter())
                return false;
            Value::Array array;
            for (auto step = reader.array_first(); step != Reader::Step::End;
                 step = reader.array_next()) {
                // Elements are built in place with emplace_back; on failure the partly filled
                // array is dropped and out is left as it was.
                if (step == Reader::Step::Fail || !read_into(reader, array.emplace_back())) {
                    return false;
                }
            }
            reader.leave();
            out = Value(std::move(array));
            return true;
        }
        case '{': {
            if (!reader.enter())
                return false;
            Value::Object object;
            std::string_view key;
            for (auto step = reader.object_first(key); step != Reader::Step::End;
                 step = reader.object_next(key)) {
                if (step == Reader::Step::Fail)
                    return false;
                // The key is copied into an owned string before the colon and the value are read,
                // so the entry's name no longer depends on the reader's view.
                std::string name(key);
                if (!reader.colon() || !read_into(reader, object[std::move(name)])) {
                    return false;
                }
            }
            reader.leave();
            out = Value(std::move(object));
            return true;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Reader::AnyNumber number;
                if (!reader.read_any_number(number))
                    return false;
                // Integers keep their exact kind; only numbers that fit neither integer field
                // arrive here as floating.
                switch (number.kind) {
                    case Reader::AnyNumber::Kind::UnsignedInteger:
                        out = Value(number.unsigned_integer);
                        break;
                    case Reader::AnyNumber::Kind::NegativeInteger:
                        out = Value(number.negative_integer);
                        break;
                    case Reader::AnyNumber::Kind::Floating:
                        out = Value(number.floating);
                        break;
                }
                return true;
            }
            // Any other first byte does not start a value; skip_value records the "expected value"
            // or EOF error.
            return reader.skip_value();  // reports the syntax error
    }
}

void write_value(Writer& writer, const Value& value) {
    // The final else branch covers the numeric alternatives, which are all passed to
    // Writer::number.
    std::visit(
        [&writer]<typename T>(const T& v) {
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                writer.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                writer.boolean(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writer.string(v);
            } else if constexpr (std::is_same_v<T, Value::Array>) {
                writer.begin_array();
                for (const auto& element : v) {
                    writer.element();
                    write_value(writer, element);
                }
                writer.end_array();
            } else if constexpr (std::is_same_v<T, Value::Object>) {
                writer.begin_object();
                for (const auto& [key, member] : v) {
                    writer.key_text(key);
                    write_value(writer, member);
                }
                writer.end_object();
            } else {
                writer.number(v);
            }
        },
        value.data());
}

}  // namespace

// finish rejects anything after the value, so "1 2" fails with trailing characters; on any failure
// the error is moved out of the reader.
Result<Value> read_value(std::string_view text) {
    Reader reader(text);
    Value value;
    if (!read_into(reader, value) || !reader.finish()) {
        return std::unexpected(reader.take_error());
    }
    return value;
}

void write_pretty(std::string& out, const Value& value) {
    Writer writer(out, true);
    write_value(writer, value);
}

void write_compact(std::string& out, const Value& value) {
    Writer writer(out, false);
    write_value(writer, value);
}

}  // namespace orvelle_core::json
