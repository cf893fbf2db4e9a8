#include "platform/message_catalog.h"

#include <libintl.h>
#include <locale.h>

#include <cstring>
#include <mutex>

namespace mirelo {
namespace {

locale_t asLocale(void* handle) { return static_cast<locale_t>(handle); }

// The messages category of the environment's locale; the other categories stay "C". Null
// when the environment names a locale that is not installed, or only "C" or "POSIX", in
// which no catalogue is read.
void* userMessagesLocale() {
  locale_t locale = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(nullptr));
  return locale == static_cast<locale_t>(nullptr) ? nullptr : locale;
}

// While alive, the calling thread reads messages in `locale`.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : previous_(uselocale(locale)) {}
  ~ThreadLocale() { uselocale(previous_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

MessageCatalog::MessageCatalog(std::string domain, const std::string& folder)
    : domain_(std::move(domain)), messages_(userMessagesLocale()) {
  // The bindings are the process's; one thread makes them at a time.
  static std::mutex binding;
  const std::lock_guard<std::mutex> hold(binding);
  bindtextdomain(domain_.c_str(), folder.c_str());
  // Whatever the character set of the process's locale ("C" is ASCII), texts come in UTF-8,
  // as the toolkit takes them.
  bind_textdomain_codeset(domain_.c_str(), "UTF-8");
}

MessageCatalog::~MessageCatalog() {
  if (messages_ != nullptr) freelocale(asLocale(messages_));
}

std::string MessageCatalog::translate(std::string_view english) const {
  const std::string key(english);
  if (messages_ == nullptr || key.empty()) return key;
  const ThreadLocale user(asLocale(messages_));
  return dgettext(domain_.c_str(), key.c_str());
}

std::string MessageCatalog::language() const {
  if (messages_ == nullptr) return {};
  const ThreadLocale user(asLocale(messages_));
  // The empty key gives the catalogue's header, or itself when no catalogue was found.
  const std::string header = dgettext(domain_.c_str(), "");
  constexpr std::string_view kField = "Language: ";
  for (size_t start = 0; start < header.size();) {
    size_t end = header.find('\n', start);
    if (end == std::string::npos) end = header.size();
    const std::string_view line(header.data() + start, end - start);
    if (line.substr(0, kField.size()) == kField) return std::string(line.substr(kField.size()));
    start = end + 1;
  }
  return {};
}

}  // namespace mirelo
