#pragma once

// Translations of a program's texts from gettext catalogues, in the language that the user's
// locale asks for, read as desktop programs read it (LANGUAGE, then LC_ALL, LC_MESSAGES,
// LANG). The process's own locale is left as it is: a lookup takes the user's messages
// category on the calling thread for the lookup alone, so that nothing else in the process
// (numbers, error texts, sorting) sees it.

#include <string>
#include <string_view>

namespace mirelo {

class MessageCatalog {
 public:
  // The catalogues of `domain` in `folder` (<folder>/<language>/LC_MESSAGES/<domain>.mo).
  // A locale that names no installed system locale leaves every text in English, as it
  // does for any desktop program.
  MessageCatalog(std::string domain, const std::string& folder);
  ~MessageCatalog();
  MessageCatalog(const MessageCatalog&) = delete;
  MessageCatalog& operator=(const MessageCatalog&) = delete;

  // The translation of `english` in UTF-8, or `english` itself when there is none.
  std::string translate(std::string_view english) const;
  // The language of the catalogue in use, as its header names it ("de", "zh_CN"); empty when
  // the texts stay English.
  std::string language() const;

 private:
  std::string domain_;
  // The user's messages category, or null when the environment names no usable locale.
  void* messages_ = nullptr;
};

}  // namespace mirelo
