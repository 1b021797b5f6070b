#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// A small strict CSV reader for the addon's scan text. Written here because
// the C++ CSV libraries at hand either cannot be set this way (no escape
// character but doubled quotes, every record as long as the header, UTF-8
// checked per field, errors as values) or bring far more than this needs.
//
// The format read: fields separated by ",", optionally enclosed in double
// quotes, where a doubled quote stands for one and commas and line ends are
// plain text; records ended by LF, CRLF or CR (or the end of the data). Lines
// with nothing on them are no records. Fields are never trimmed. A quote inside
// an unquoted field, anything but a comma or a line end after a closing quote,
// an unclosed quote, a field that is not UTF-8, and a record whose field count
// differs from the header's are errors.
namespace tallowmarch::scan::csv {

// The fields of one record.
class StringRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The fields joined by `sep`.
  std::string join(std::string_view sep) const;
  // StringRecord(["a", "b"]): the fields as quoted, escaped strings.
  std::string debug() const;

 private:
  friend class Reader;
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::string text_;               // all fields back to back
  std::vector<std::size_t> ends_;  // end of each field in text_
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The first record: the header. An empty text gives an empty header.
  std::expected<StringRecord, std::string> header();

  // Reads the next record after the header into `record`; false at the end of
  // the data. Call header() first.
  std::expected<bool, std::string> next(StringRecord& record);

 private:
  std::expected<bool, std::string> read(StringRecord& record);
  void end_line();

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;         // of pos_
  std::size_t record_line_ = 1;  // where the last record read began
  std::size_t header_fields_ = 0;
};

}  // namespace tallowmarch::scan::csv
