// docs/API.md against the router: every route of the route modules' parts of the table
// (ReaderWebapi_card, _device, _fp, FaceMatch) has its section there, and every route that the
// reference describes is one the router serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cmake/tests/ReadFile.h"
#include "service/QorCard.h"

namespace {

using qor::testsupport::readFile;

std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// A method that no /api/ route has: a routed path answers 405, any other path 404, and no
// handler runs.
int probe(const qor::http::Router& router, const std::string& path) {
  qor::http::Context c("OPTIONS", path, {}, {});
  router.dispatch(c);
  return c.status();
}

// The route modules with their parts of the table, and the start-up that adds the file routes.
constexpr const char* kTableFiles[] = {"service/ReaderWebapi_card.cpp", "service/ReaderWebapi_device.cpp",
                                       "service/ReaderWebapi_fp.cpp", "service/FaceMatch.cpp", "service/QorCard.cpp"};

class ApiDoc : public testing::Test {
 protected:
  void SetUp() override {
    doc_ = readFile(std::string(QOR_SOURCE_DIR) + "/docs/API.md");
    ASSERT_FALSE(doc_.empty()) << "docs/API.md not found";
    for (const char* file : kTableFiles) {
      const std::string part = readFile(std::string(QOR_SOURCE_DIR) + "/" + file);
      ASSERT_FALSE(part.empty()) << file << " not found";
      table_ += part;
    }
  }
  std::string doc_, table_;
};

TEST_F(ApiDoc, EveryRouteOfTheTableHasItsSection) {
  const auto routes = matches(table_, std::regex(R"re(\{"(/api/[A-Za-z0-9]+)",)re"));
  ASSERT_THAT(routes, testing::Not(testing::IsEmpty())) << "no route table in the route modules";
  const auto sections = matches(doc_, std::regex(R"re(\n### (/api/[A-Za-z0-9]+)\n)re"));
  const auto router = qor::getWebApiEcho();
  for (const auto& path : routes) {
    EXPECT_EQ(probe(*router, path), 405) << path << " is in the table but not routed";
    EXPECT_TRUE(sections.count(path)) << path << " has no \"### " << path << "\" section in docs/API.md";
  }
  for (const auto& [what, re] :
       {std::pair{"File", R"re(r->File\("([^"]+)")re"}, std::pair{"Static", R"re(r->Static\("([^"]+)")re"}}) {
    for (const auto& path : matches(table_, std::regex(re))) {
      EXPECT_NE(doc_.find("`" + path), std::string::npos) << what << " route " << path << " not in docs/API.md";
    }
  }
}

TEST_F(ApiDoc, EveryDocumentedRouteIsServed) {
  const auto router = qor::getWebApiEcho();
  for (const auto& path : matches(doc_, std::regex(R"re((/api/[A-Za-z0-9]+))re"))) {
    EXPECT_EQ(probe(*router, path), 405) << "docs/API.md names " << path << ", which the router does not serve";
  }
}

}  // namespace
