// Parsed XML and HTML documents for tests. XML parsing fails on anything
// that is not well-formed; HTML is read as a browser-like parser reads a
// page. XPath queries read them back (prefix "s" is bound to the SVG
// namespace). Header-only: a test that includes it links LibXml2::LibXml2
// itself, so that the others need not.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

namespace tarn_report::testing {

class XmlDocument {
 public:
  explicit XmlDocument(const std::string& text)
      : document_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  [[nodiscard]] bool well_formed() const noexcept { return document_ != nullptr; }

  // Text content of every node that `path` selects, in document order.
  [[nodiscard]] std::vector<std::string> select(const char* path) const {
    std::vector<std::string> out;
    if (!document_) return out;
    const std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(document_.get()),
                                                                                   xmlXPathFreeContext);
    xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>("s"),
                       reinterpret_cast<const xmlChar*>("http://www.w3.org/2000/svg"));
    const std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), context.get()), xmlXPathFreeObject);
    if (!result || result->nodesetval == nullptr) return out;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
      out.emplace_back(content == nullptr ? "" : reinterpret_cast<const char*>(content));
      xmlFree(content);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> select(const std::string& path) const { return select(path.c_str()); }

 protected:
  struct Html {};
  XmlDocument(const std::string& text, Html)
      : document_(htmlReadMemory(text.data(), static_cast<int>(text.size()), "test.html", "UTF-8",
                                 HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING)) {}

 private:
  struct Free {
    void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
  };
  std::unique_ptr<xmlDoc, Free> document_;
};

// An HTML page; inline SVG elements are read without a namespace.
class HtmlDocument : public XmlDocument {
 public:
  explicit HtmlDocument(const std::string& text) : XmlDocument(text, Html{}) {}

  // The rows of the body of the table with that id.
  [[nodiscard]] std::size_t rows(const std::string& table) const {
    return select("//table[@id='" + table + "']/tbody/tr").size();
  }
};

}  // namespace tarn_report::testing
