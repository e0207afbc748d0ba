// What Explorer and inventory tools read from the built planomat.exe: its version resource,
// and the manifest that the loader applies.

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows_text.hpp"

namespace {

using planomat::platform::narrow;
using planomat::platform::widen;

// One text of the version resource's German Unicode block, none when it is missing.
std::optional<std::string> versionText(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  std::wstring path = L"\\StringFileInfo\\040704b0\\" + name;
  if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) {
    return std::nullopt;
  }
  return narrow(static_cast<const wchar_t*>(value));
}

class ExecutableResources : public ::testing::Test {
 protected:
  std::wstring program_ = widen(PLANOMAT_BINARY);
};

TEST_F(ExecutableResources, VersionResourceNamesTheProductAndItsVersion) {
  DWORD size = ::GetFileVersionInfoSizeW(program_.c_str(), nullptr);
  ASSERT_NE(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(program_.c_str(), 0, size, info.data()));

  EXPECT_EQ(versionText(info, L"ProductName"), "Planomat");
  EXPECT_EQ(versionText(info, L"ProductVersion"), PLANOMAT_VERSION);
  EXPECT_EQ(versionText(info, L"FileVersion"), PLANOMAT_VERSION);
  EXPECT_EQ(versionText(info, L"OriginalFilename"), "planomat.exe");
  EXPECT_EQ(versionText(info, L"FileDescription"),
            "Planomat: PowerShell-Skripte nach Zeitplan, mit Weboberfläche");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  std::string numbers = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(numbers, PLANOMAT_VERSION);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(ExecutableResources, ManifestAsksForNoElevationLongPathsAndUtf8) {
  HMODULE image = ::LoadLibraryExW(program_.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest";
  HGLOBAL loaded = ::LoadResource(image, found);
  ASSERT_NE(loaded, nullptr);
  std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                       ::SizeofResource(image, found));
  ::FreeLibrary(image);

  for (const char* part : {
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
           R"(SMI/2016/WindowsSettings">true</longPathAware>)",
           R"(SMI/2019/WindowsSettings">UTF-8</activeCodePage>)",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  EXPECT_NE(manifest.find(std::string("version=\"") + PLANOMAT_VERSION + ".0\""),
            std::string::npos);
}

}  // namespace
