/*
 * Reads strict CSV from a borrowed text view, which must outlive the Reader. header() and next()
 * both go through read(), which skips blank lines and fills one StringRecord, whose fields share a
 * single text buffer with a list of end offsets. header() stores the header's field count, and
 * next() then requires every later record to match it. pos_ and line_ advance together so that
 * error messages name the right line.
 */
#include "scan/csv.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace tallowmarch::scan::csv {

namespace {

bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

// Line ends inside `text`, CRLF counting as one.
std::size_t count_line_ends(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR counts only when no LF follows, so CRLF is counted once, at its LF; "a\r\nb\rc" gives
    // 2.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
  }
  return n;
}

}  // namespace

std::string StringRecord::join(std::string_view sep) const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out.append(sep);
    out.append((*this)[i]);
  }
  return out;
}

std::string StringRecord::debug() const {
  std::string out = "StringRecord([";
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out.append(", ");
    out.push_back('"');
    for (char c : (*this)[i]) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c)));
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
  }
  out.append("])");
  return out;
}

void Reader::end_line() {
  // Called only while pos_ is on a CR or LF; CRLF is stepped over as one line end.
  if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
  ++pos_;
  ++line_;
}

std::expected<StringRecord, std::string> Reader::header() {
  StringRecord record;
  auto got = read(record);
  if (!got) return std::unexpected(std::move(got.error()));
  // An empty text gives 0 fields; next() then also finds no records and returns false.
  header_fields_ = record.size();
  return record;
}

std::expected<bool, std::string> Reader::next(StringRecord& record) {
  auto got = read(record);
  // Errors and the end of the data pass through unchanged; only a record that was read has its
  // field count checked.
  if (!got || !*got) return got;
  if (record.size() != header_fields_) {
    return std::unexpected(fmt::format("the record on line {} has {} fields, but the header has {}",
                                       record_line_, record.size(), header_fields_));
  }
  return true;
}

std::expected<bool, std::string> Reader::read(StringRecord& record) {
  record.clear();
  const std::size_t n = data_.size();
  while (pos_ < n && is_line_end(data_[pos_])) end_line();
  if (pos_ >= n) return false;
  record_line_ = line_;
  auto fail = [&](std::string what) {
    return std::unexpected(fmt::format("line {}: {}", line_, what));
  };
  std::string& text = record.text_;
  for (;;) {
    const std::size_t field_start = text.size();
    if (pos_ < n && data_[pos_] == '"') {
      ++pos_;
      for (;;) {
        // The text up to the next quote is copied as is, and its line ends are counted; a quote
        // right after the closing quote is a doubled quote, so one quote is kept and scanning goes
        // on.
        const std::size_t quote = data_.find('"', pos_);
        if (quote == std::string_view::npos) {
          return fail("a quoted field is not closed before the end of the data");
        }
        const std::string_view chunk = data_.substr(pos_, quote - pos_);
        line_ += count_line_ends(chunk);
        text.append(chunk);
        pos_ = quote + 1;
        if (pos_ < n && data_[pos_] == '"') {
          text.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
      if (pos_ < n && data_[pos_] != ',' && !is_line_end(data_[pos_])) {
        return fail("a closing quote is followed by something other than a comma or a line end");
      }
    } else {
      std::size_t end = data_.find_first_of(",\r\n\"", pos_);
      if (end == std::string_view::npos) end = n;
      if (end < n && data_[end] == '"') return fail("a quote inside an unquoted field");
      text.append(data_.substr(pos_, end - pos_));
      pos_ = end;
    }
    // The end offset is pushed before the check, so record.size() in the message is the field's
    // 1-based number.
    record.ends_.push_back(text.size());
    if (!util::valid_utf8(std::string_view(text).substr(field_start))) {
      return fail(fmt::format("field {} is not valid UTF-8", record.size()));
    }
    if (pos_ >= n) break;
    // After a trailing comma at the end of the data, the loop adds one empty field: "a," gives two
    // fields.
    if (data_[pos_] == ',') {
      ++pos_;
      continue;
    }
    end_line();
    break;
  }
  return true;
}

}  // namespace tallowmarch::scan::csv
