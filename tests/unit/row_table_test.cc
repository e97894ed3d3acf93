// The table of rows in force: user rows after the built-in ones, rows kept
// alive by the requests that pinned them, and per-row slots that outlive a
// change of a row but not of its name.
#include "providers/row_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "providers/per_row.h"

namespace {

user_row_definition row_named(const char *name, const char *model = "m")
{
  user_row_definition row;
  row.name = name;
  row.chat_url =
      std::string("https://") + name + ".example/v1/chat/completions";
  row.models_url = std::string("https://") + name + ".example/v1/models";
  row.default_model = model;
  return row;
}

void put(const row_table_plan &plan)
{
  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(put_rows_in_force(plan, &bad_name, &bad_value));
}

// Kept at file scope because the lookup is passed as a plain function and has no argument through
// which to reach a test's own data.
std::map<std::string, std::string> fallback_settings;

const char *lookup_setting(const char *name)
{
  // The returned pointer belongs to the map and holds until that entry is changed or the map is
  // cleared. An absent name gives null, which stands for a variable that is not set.
  const auto found = fallback_settings.find(name);
  return found != fallback_settings.end() ? found->second.c_str() : nullptr;
}

class RowTableTest : public testing::Test {
 protected:
  void TearDown() override
  {
    // The rows in force are shared by the whole process, so they are put back after each test,
    // also when an ASSERT ended it early. Emptying the map makes lookup_setting answer null for
    // every name in later tests.
    reset_rows_in_force();
    fallback_settings.clear();
  }
};

TEST_F(RowTableTest, UserRowsFollowTheBuiltInOnes)
{
  put({.overrides = {}, .rows = {row_named("gpu"), row_named("lab")}});
  ASSERT_EQ(row_count(), PROVIDER_COUNT + 2);
  // Built-in rows take the indexes below PROVIDER_COUNT, and user rows follow in the order of the
  // plan.
  EXPECT_EQ(row_at(0), find_provider("velto"));
  EXPECT_STREQ(row_at(PROVIDER_COUNT)->name, "gpu");
  EXPECT_STREQ(row_at(PROVIDER_COUNT + 1)->name, "lab");
  const provider_entry *gpu = find_provider("gpu");
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->source, row_source::user);
  EXPECT_STREQ(gpu->chat_url, "https://gpu.example/v1/chat/completions");
  EXPECT_EQ(find_provider("openai")->source, row_source::builtin);
  // Each row its own slot, none a built-in row's.
  EXPECT_GE(gpu->slot, PROVIDER_COUNT);
  EXPECT_NE(gpu->slot, find_provider("lab")->slot);
}

TEST_F(RowTableTest, APinKeepsRowsAReloadRemovedOrChanged)
{
  put({.overrides = {}, .rows = {row_named("gpu"), row_named("lab")}});
  const provider_entry *lab = find_provider("lab");
  // The pin must be taken before the second put, since it holds the rows in force at that moment.
  // Both gpu and lab are still read below after the table has dropped them.
  const rows_pin in_flight = pin_rows();
  const provider_entry *gpu = in_flight.find("gpu");

  // gpu changes, lab goes, new comes.
  put({.overrides = {}, .rows = {row_named("gpu", "m2"), row_named("new")}});
  EXPECT_EQ(find_provider("lab"), nullptr);
  const provider_entry *changed = find_provider("gpu");
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, gpu);
  EXPECT_STREQ(changed->default_model, "m2");
  // The rows the pin holds are whole still (the sanitizer build would see
  // a freed one), and the changed row shares its namesake's slot.
  EXPECT_STREQ(gpu->default_model, "m");
  EXPECT_STREQ(in_flight.find("lab")->name, "lab");
  EXPECT_EQ(in_flight.find("lab"), lab);
  // Slot and generation follow the name, so state kept per row carries over from the old gpu to
  // the new one. The serial belongs to one version of the row and tells the two apart.
  EXPECT_EQ(changed->slot, gpu->slot);
  EXPECT_EQ(changed->generation, gpu->generation);
  EXPECT_NE(changed->serial, gpu->serial);
  EXPECT_NE(find_provider("new")->slot, lab->slot);  // lab's is in use
}

TEST_F(RowTableTest, AnUnchangedRowIsTheSameRow)
{
  put({.overrides = {}, .rows = {row_named("gpu")}});
  const provider_entry *gpu = find_provider("gpu");
  // gpu moves from first to second place, yet the pointer stays the same: a row is matched by its
  // name and contents, not by its position.
  put({.overrides = {}, .rows = {row_named("lab"), row_named("gpu")}});
  EXPECT_EQ(find_provider("gpu"), gpu);
}

TEST_F(RowTableTest, ASlotOfAnotherNameStartsAfresh)
{
  per_row<int> counts;
  put({.overrides = {}, .rows = {row_named("gpu")}});
  *counts.of(find_provider("gpu")) = 7;
  *counts.of(find_provider("openai")) = 3;
  // Copied out as a number, because nothing pins the row and the next put may free it.
  const uint16_t slot = find_provider("gpu")->slot;
  put({.overrides = {}, .rows = {}});  // nobody pins gpu: its slot is free
  put({.overrides = {}, .rows = {row_named("lab")}});
  const provider_entry *lab = find_provider("lab");
  // The test means something only if lab really takes over gpu's old slot; with another slot the 0
  // below would prove nothing. The count of 7 must not pass to lab, while openai, in force
  // throughout, keeps its 3.
  ASSERT_EQ(lab->slot, slot);
  EXPECT_EQ(*counts.of(lab), 0);
  EXPECT_EQ(*counts.of(find_provider("openai")), 3);
}

TEST_F(RowTableTest, ABuiltInRowMovesUnderAnotherBase)
{
  EXPECT_EQ(builtin_base_url(*find_provider("openai")),
            "https://api.openai.com/v1");
  EXPECT_EQ(builtin_base_url(*find_provider("ollama")),
            "http://localhost:11434");
  EXPECT_EQ(builtin_base_url(*find_provider("anthropic")),
            "https://api.anthropic.com/v1");
  // This pointer is read again after the override replaced the row in the table, so the built-in
  // entry has to outlive its replacement. Once the override is gone, the lookup returns this very
  // entry.
  const provider_entry *builtin = find_provider("openai");
  // The override gives only the base; the row's own endings, /chat/completions and /models, are
  // put after it.
  put({.overrides = {{"openai", "https://proxy.corp/openai/v1"}}, .rows = {}});
  const provider_entry *moved = find_provider("openai");
  EXPECT_STREQ(moved->chat_url,
               "https://proxy.corp/openai/v1/chat/completions");
  EXPECT_STREQ(moved->models_url, "https://proxy.corp/openai/v1/models");
  EXPECT_EQ(moved->source, row_source::builtin);
  EXPECT_EQ(moved->slot, builtin->slot);
  EXPECT_EQ(moved->generation, builtin->generation);
  put({.overrides = {}, .rows = {}});
  EXPECT_EQ(find_provider("openai"), builtin);
}

TEST_F(RowTableTest, FallbacksNameUserRowsAndFollowReloads)
{
  // The variable name is the row name in capitals with '-' turned into '_': gpu-box is read from
  // VELTOD_GPU_BOX_FALLBACK. The value is a row name, optionally followed by ':' and a model.
  fallback_settings = {{"VELTOD_OPENAI_FALLBACK", "gpu-box:big"},
                       {"VELTOD_GPU_BOX_FALLBACK", "anthropic"}};
  // Comes before the put because fallbacks are resolved against the rows being put in force. At
  // this point gpu-box does not exist yet.
  read_fallbacks_through(lookup_setting);
  put({.overrides = {}, .rows = {row_named("gpu-box")}});
  // Fallbacks are indexed by slot, not by position in the table.
  const row_fallback &of_openai =
      provider_fallbacks()[find_provider("openai")->slot];
  EXPECT_EQ(of_openai.row, find_provider("gpu-box"));
  EXPECT_STREQ(of_openai.model, "big");
  EXPECT_EQ(provider_fallbacks()[find_provider("gpu-box")->slot].row,
            find_provider("anthropic"));

  // A reload that drops the row a fallback names is refused.
  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  // The empty plan would leave openai's fallback pointing at a row that is gone. The whole plan is
  // refused, the variable and its value are reported, and the earlier rows, gpu-box among them,
  // stay in force.
  EXPECT_FALSE(put_rows_in_force({}, &bad_name, &bad_value));
  EXPECT_STREQ(bad_name, "VELTOD_OPENAI_FALLBACK");
  EXPECT_STREQ(bad_value, "gpu-box:big");
  EXPECT_NE(find_provider("gpu-box"), nullptr);
}

TEST_F(RowTableTest, ALookupScopeFindsThePinnedRows)
{
  put({.overrides = {}, .rows = {row_named("gpu")}});
  const rows_pin in_flight = pin_rows();
  put({.overrides = {}, .rows = {}});
  EXPECT_EQ(find_provider("gpu"), nullptr);
  {
    // While the scope lives, find_provider searches the pinned rows instead of the current ones.
    // Its end at the closing brace restores the normal lookup, which the last check relies on.
    const row_lookup_scope scope(in_flight);
    EXPECT_EQ(find_provider("gpu"), in_flight.find("gpu"));
  }
  EXPECT_EQ(find_provider("gpu"), nullptr);
}

}  // namespace
