// The composer's text view under Xvfb: what a paste from the clipboard puts
// into the text (files, pictures, plain text only) and what a drop answers.
#include "app/cells/link_previews.h"
#include "app/compose/compose_text_view.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app/compose/compose_attachment.h"
#include "app/compose/compose_view.h"
#include "app/compose/outgoing_files.h"
#include "app/compose/spelling.h"
#include "app/images/testing/no_pictures.h"
#include "testkit/encoded_picture.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

using testkit::EncodedPicture;

namespace fs = std::filesystem;
using testkit::RunUntil;

// The caller owns the returned reference. g_bytes_new copies the data, so a temporary string may
// be passed, and the provider keeps its own reference to the bytes after the unref here.
GdkContentProvider* ProviderOf(const char* type, const std::string& data) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GdkContentProvider* p = gdk_content_provider_new_for_bytes(type, bytes);
  g_bytes_unref(bytes);
  return p;
}

struct Paste : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    outgoing = std::make_unique<OutgoingFiles>(dir.path());
    ComposeView::Options o;
    o.linkPreviews = &cells::sharedLinkPreviews();
    o.spellChecker = &sharedSpellChecker();
    o.outgoing = outgoing.get();
    view = std::make_unique<ComposeView>(env, drafts, pictures, std::move(o));
  }
  GdkClipboard* Clipboard() { return gtk_widget_get_clipboard(GTK_WIDGET(view->textView().gobj())); }
  // Puts `providers` (in their order) on the clipboard and pastes.
  void PasteOffer(std::vector<GdkContentProvider*> providers) {
    // The union takes over the reference to each provider, and a single provider is used as it is,
    // so in both cases the one unref below is enough. The clipboard holds its own reference.
    GdkContentProvider* content =
        providers.size() == 1 ? providers[0] : gdk_content_provider_new_union(providers.data(), providers.size());
    gdk_clipboard_set_content(Clipboard(), content);
    g_object_unref(content);
    g_signal_emit_by_name(view->textView().gobj(), "paste-clipboard");
  }
  std::string Text() { return view->textView().get_buffer()->get_text(true); }

  // Members are destroyed from the last to the first: the view goes before the drafts, pictures,
  // loop and outgoing files it was given, and the temporary directory goes last.
  testkit::TempDir dir;
  std::unique_ptr<OutgoingFiles> outgoing;
  platform::mainloop::LoopEnv env;
  images::NoPictures pictures;
  Drafts drafts;
  std::unique_ptr<ComposeView> view;
};

TEST_F(Paste, APictureBecomesAnAttachmentAndTextStaysPlain) {
  PasteOffer({ProviderOf("image/png", EncodedPicture("png"))});
  ASSERT_TRUE(RunUntil([&] { return !view->attachedFiles().empty(); }));
  EXPECT_EQ(view->attachedFiles()[0].filename(), "Image.png");
  // The picture is written to root/<directory>/Image.png, so two steps up from the file lead to
  // the root.
  EXPECT_EQ(view->attachedFiles()[0].parent_path().parent_path(), outgoing->root());

  view->setText("");
  // The same picture is offered again, now with text beside it: the text must win and no file may
  // appear.
  PasteOffer({ProviderOf("text/plain;charset=utf-8", "hello"), ProviderOf("image/png", EncodedPicture("png"))});
  ASSERT_TRUE(RunUntil([&] { return Text() == "hello"; })) << Text();
  EXPECT_TRUE(view->attachedFiles().empty());
}

TEST_F(Paste, FilesOfThisProgramAreInsertedAtOnce) {
  GFile* file = g_file_new_for_path("/tmp/report.pdf");
  GSList* list = g_slist_append(nullptr, file);
  // The provider's value holds its own copy of the list, so list and file are released before the
  // check. There is no RunUntil here: the file must be in the text by the time the paste signal
  // returns.
  PasteOffer({gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list)});
  g_slist_free(list);
  g_object_unref(file);
  EXPECT_EQ(view->attachedFiles(), std::vector<fs::path>{"/tmp/report.pdf"});
}

TEST_F(Paste, TheLinkHandlerGetsThePlainTextFirst) {
  std::vector<std::string> asked;
  view->textView().linkHandler = [&](const std::string& text) {
    asked.push_back(text);
    return text == "taken";
  };
  // A handler that answers true has taken the text and nothing is inserted; false lets it in. The
  // empty paste must not reach the handler, hence two entries in asked after three calls.
  view->textView().pasteText("taken");
  EXPECT_EQ(Text(), "");
  view->textView().pasteText("kept");
  EXPECT_EQ(Text(), "kept");
  view->textView().pasteText("");
  EXPECT_EQ(asked, (std::vector<std::string>{"taken", "kept"}));
}

}  // namespace
}  // namespace app::compose
