// The path registry and the naming tree's numbering, without a scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/file_modules/output_naming.h"
#include "common/dynarray.h"

namespace {

std::vector<int64_t> keysOf(const char* path) {
  size_t count = 0;
  const int64_t* keys = fm_path_entry_keys(fm_path_find(path), &count);
  return std::vector<int64_t>(keys, keys + count);
}

class OutputNaming : public ::testing::Test {
 protected:
  void TearDown() override {
    fm_path_registry_clear();
    fm_out_tree_destroy();
  }
};

TEST_F(OutputNaming, RegisteringAPathGivesItsParentsTheSameKey) {
  const int64_t key = int64_t(fm_code("gif ")) << 16;
  ASSERT_NE(fm_path_register("Images/GIF/G.gif", key, 1), nullptr);
  for (const char* path : {"Images/GIF/G.gif", "Images/GIF", "Images"})
    EXPECT_EQ(keysOf(path), std::vector<int64_t>{key}) << path;
  // A second registration adds nothing; a key without a code is refused.
  fm_path_register("Images/GIF", key, 1);
  EXPECT_EQ(keysOf("Images").size(), 1u);
  EXPECT_EQ(fm_path_register("Images/X", 5, 1), nullptr);
  EXPECT_EQ(fm_path_register(nullptr, key, 1), nullptr);
  // A key registered first on the path alone still reaches the parents when they are asked
  // for, and each key is listed once, in the order it came.
  const int64_t jpeg = int64_t(fm_code("jpeg")) << 16;
  fm_path_register("Images/JPEG/J.jpg", jpeg, 0);
  EXPECT_EQ(fm_path_find("Images/JPEG"), nullptr);
  for (int round = 0; round < 2; ++round) {
    fm_path_register("Images/JPEG/J.jpg", jpeg, 1);
    fm_path_register("Images/JPEG/J.jpg", jpeg | 1, 1);
  }
  EXPECT_EQ(keysOf("Images/JPEG"), (std::vector<int64_t>{jpeg, jpeg | 1}));
  EXPECT_EQ(keysOf("Images"), (std::vector<int64_t>{key, jpeg, jpeg | 1}));

  DynArray* list = dynarray_new(0, 0);
  fm_path_list_add(list, "Images/GIF");
  fm_path_list_add(list, "Images/GIF");
  EXPECT_EQ(list->count, 1);
  EXPECT_TRUE(fm_path_list_has_key(key, list));
  EXPECT_FALSE(fm_path_list_has_key(key | 1, list));
  dynarray_free(list);
}

TEST_F(OutputNaming, FilesAreNumberedAndFullFoldersContinueInNumberedSiblings) {
  fm_out_tree* tree = fm_out_tree_new();
  tree->max_dir_entries = 2;
  std::vector<std::string> folders;
  static std::vector<std::string>* seen;
  seen = &folders;
  tree->create_folder = [](fm_out_node* node) {
    char name[38];
    fm_out_node_folder_name(node, name, sizeof name);
    seen->push_back(name);
    return 0;
  };
  tree->add_file = [](fm_out_node*, const char*, span*, int64_t*) { return 0; };
  fm_path_record path;
  fm_path_record_from_text("Images/JPEG", &path);
  fm_out_node* jpeg = fm_out_tree_get_path(tree, &path, 1);
  ASSERT_NE(jpeg, nullptr);
  std::vector<std::string> sequence;
  span s;
  for (int i = 0; i < 5; ++i) {
    sequence.push_back(fm_out_node_seq_text(jpeg));
    ASSERT_EQ(fm_out_add_file(jpeg, "x", &s), 0);
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"00001", "00002", "00003", "00004", "00005"}));
  // Folder rows are written when their first file arrives: JPEG, JPEG1 (file 3, one entry
  // more in "Images") and JPEG2 (file 5, the second one there, which still fits).
  EXPECT_EQ(folders, (std::vector<std::string>{"Images", "JPEG", "JPEG1", "JPEG2"}));
  fm_out_tree_reset(tree);
  EXPECT_STREQ(fm_out_node_seq_text(jpeg), "00001");
  fm_out_tree_free(tree);
}

}  // namespace
