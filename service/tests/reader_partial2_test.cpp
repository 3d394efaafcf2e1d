// Library search path with every library, QorImage lacking Qor_GetIDHMTFrontImage.
#include "service/ReaderDll.h"
#include "service/tests/SimFixture.h"

namespace {

using namespace qortest;
using ::testing::ElementsAre;

class PictureLibraryWithoutAnExport : public SimTest {};

// The QorImage exports are bound in order and binding stops at the first missing one, so the two
// before Qor_GetIDHMTFrontImage are set and it and the ones after it stay null, with 14005 from
// the loader.
TEST_F(PictureLibraryWithoutAnExport, TheExportsBeforeItAreBound) {
  EXPECT_EQ(loads().sdt, 0);
  EXPECT_EQ(loads().qor, 14005);
  EXPECT_EQ(loads().wlt, 0);
  EXPECT_THAT(loads().lines,
              ElementsAre("Load SdtApi Success", "Load Qor_GetIDHMTFrontImage Failure", "Load WltRS Success"));
  EXPECT_NE(qor::_qor_GetIDFrontImage, nullptr);
  EXPECT_NE(qor::_qor_GetForeignerIDBackImage, nullptr);
  EXPECT_EQ(qor::_qor_GetIDHMTFrontImage, nullptr);
  EXPECT_EQ(qor::_qor_GetIDHMBackImage, nullptr);
  EXPECT_EQ(qor::_qor_GetIDTWBackImage, nullptr);
}

TEST_F(PictureLibraryWithoutAnExport, HongKongFrontIsEmptyResidentFrontWorks) {
  setState(onReader(hmt()));
  // The base read still answers 0x90 because only picture exports are missing, and GetPhoto
  // returns 1 because WltRS loaded.
  ASSERT_EQ(qor::ReadBaseMsg(1001), 0x90);
  EXPECT_EQ(qor::getIDHMTFrontImg(), "");
  EXPECT_EQ(qor::getIDHMBackImg(), "");
  EXPECT_NE(qor::getIDFrontImg(), "");
  EXPECT_EQ(qor::GetPhoto(100), 1);
}

}  // namespace
