// Clip names on Windows: UTF-16 names as a .NET host passes them, made into files through the
// wide file functions themselves, so the library must reach the very file the name names.
#include "test_support.h"
#include "win_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "morvel.h"

namespace {

namespace fs = std::filesystem;
using morvel_test::fixture;
using morvel_test::LogCapture;
using morvel_win_test::TempDir;
using morvel_win_test::utf8;
using morvel_win_test::wide;

// Copies the quadrant clip to the wide name.
bool copy_clip_to(const std::wstring &name) {
    return CopyFileW(wide(fixture("quad_25fps.webm")).c_str(), name.c_str(), TRUE) != 0;
}

// Opens the wide name and expects the quadrant clip.
void expect_opens(const std::wstring &name) {
    const std::u16string path(name.begin(), name.end());
    LogCapture log;
    DecoderContext *ctx = create_context(path.c_str(), 0);
    ASSERT_NE(ctx, nullptr) << ::testing::PrintToString(log.texts(AV_LOG_ERROR));
    ClipInfo info{};
    query_info(ctx, &info);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    free_context(&ctx);
}

// Expects a refusal whose line names the file in UTF-8.
void expect_refused(const std::wstring &name) {
    const std::u16string path(name.begin(), name.end());
    LogCapture log;
    DecoderContext *ctx = create_context(path.c_str(), 0);
    EXPECT_EQ(ctx, nullptr);
    free_context(&ctx);
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{"Failed to open " + utf8(name) + "\n"});
}

TEST(WindowsNames, NonAsciiNamesOpenTheirFiles) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::wstring names[] = {
        L"caf\u00E9.webm",                             // two UTF-8 bytes
        L"\u4E2D\u6587 \u0416.webm",                   // three and two
        L"clip \U0001F3AC.webm",                       // a surrogate pair, four UTF-8 bytes
        L"\U0001F600\u00E9\U00010348\u20AC.webm",      // pairs next to each other and to the BMP
        L"\u00E9\u00E9\\\U0001F3AC folder\\deep.webm", // inside non-ASCII folders
    };
    for (const std::wstring &name : names) {
        SCOPED_TRACE(utf8(name));
        const fs::path path = dir.path() / name;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(copy_clip_to(path.wstring())) << GetLastError();
        expect_opens(path.wstring());
    }
    // The same name with one character changed is another, missing file.
    expect_refused((dir.path() / L"clip \U0001F3AD.webm").wstring());
}

TEST(WindowsNames, RelativeNamesAndEitherSlash) {
    TempDir dir;
    const fs::path sub = dir.path() / L"sub \u00E9";
    fs::create_directories(sub);
    ASSERT_TRUE(copy_clip_to((sub / L"clip.webm").wstring()));
    wchar_t saved[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
    expect_opens(L"sub \u00E9\\clip.webm");
    expect_opens(L"sub \u00E9/clip.webm");
    expect_opens(L".\\sub \u00E9\\..\\sub \u00E9\\clip.webm");
    SetCurrentDirectoryW(saved);
    std::wstring forward = (sub / L"clip.webm").wstring();
    for (wchar_t &c : forward)
        if (c == L'\\')
            c = L'/';
    expect_opens(forward);
}

// FFmpeg's file protocol reaches names beyond MAX_PATH; a name whose UTF-8 form does not fit the
// library's 1024 bytes is refused, never opened cut.
TEST(WindowsNames, LongNamesOpenUpTo1023BytesAndAreNeverCut) {
    TempDir dir;
    std::wstring path = dir.path().wstring();
    while (1023 - utf8(path).size() > 250)
        path += L"\\" + std::wstring(200, L'd');
    const size_t rest = 1023 - utf8(path).size();
    path += L"\\" + std::wstring(rest - 1 - 5, L'c') + L".webm";
    ASSERT_EQ(utf8(path).size(), 1023u);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(copy_clip_to(L"\\\\?\\" + path)) << GetLastError();
    expect_opens(path);
    // One byte more, cut to fit, would name the clip above.
    const std::wstring too_long = path + L"z";
    const std::u16string name(too_long.begin(), too_long.end());
    LogCapture log;
    EXPECT_EQ(create_context(name.c_str(), 0), nullptr);
    EXPECT_EQ(log.texts(AV_LOG_ERROR),
              std::vector<std::string>{"Failed to open " + utf8(too_long) + "\n"});
}

TEST(WindowsNames, FolderIsRefusedWithItsOpenLine) {
    TempDir dir;
    expect_refused(dir.path().wstring());
}

} // namespace
