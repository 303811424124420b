// The shared library's surface: every symbol its dynamic symbol table defines
// must be named by the table below, and every single name listed there must be
// exported. The symbols are read from the ELF file itself; C++ names are
// demangled and matched by their qualified function name.

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

enum class match {
    c_prefix, // C names beginning with the text
    c_name,   // exactly this C name
    cpp_name, // a C++ function of this qualified name (any overload)
};

struct export_rule {
    match        kind;
    const char * text;
};

// What the library exports. Grouped by the header that declares it.
const export_rule k_exports[] = {
    // ggml.h, gguf.h, ggml-alloc.h, ggml-backend.h, ggml-quants.h, ggml-cuda.h
    { match::c_prefix, "ggml_" },
    { match::c_prefix, "gguf_" },
    { match::c_prefix, "quantize_row_" },
    { match::c_prefix, "dequantize_row_" },

    // llama.h
    { match::c_prefix, "llama_" },
    { match::c_name,   "printcache" },

    // llama-grammar.h and grammar-parser.h
    { match::cpp_name, "decode_utf8" },
    { match::cpp_name, "llama_grammar_accept" },
    { match::cpp_name, "grammar_parser::parse" },
    { match::cpp_name, "grammar_parser::parse_alternates" },
    { match::cpp_name, "grammar_parser::print_grammar" },
    { match::cpp_name, "grammar_parser::parse_state::c_rules" },

    // common.h: parameter record, token wrappers, command line, dumps
    { match::cpp_name, "get_num_physical_cores" },
    { match::cpp_name, "parse_kv_cache_type" },
    { match::cpp_name, "llama_model_params_from_gpt_params" },
    { match::cpp_name, "llama_context_params_from_gpt_params" },
    { match::cpp_name, "llama_init_from_gpt_params" },
    { match::cpp_name, "llama_batch_clear" },
    { match::cpp_name, "llama_batch_add" },
    { match::cpp_name, "llama_tokenize" },
    { match::cpp_name, "llama_token_to_piece" },
    { match::cpp_name, "llama_detokenize_spm" },
    { match::cpp_name, "llama_detokenize_bpe" },
    { match::cpp_name, "llama_should_add_bos_token" },
    { match::c_name,   "gpt_params_parse_ex" },
    { match::c_name,   "gpt_params_parse" },
    { match::c_name,   "gpt_print_usage" },
    { match::cpp_name, "parse_samplers_input" },
    { match::c_name,   "process_escapes" },
    { match::c_name,   "dump_string_yaml_multiline" },
    { match::c_name,   "dump_vector_float_yaml" },
    { match::c_name,   "dump_vector_int_yaml" },
    { match::c_name,   "dump_non_result_info_yaml" },
    { match::cpp_name, "get_sortable_timestamp" },
    { match::c_name,   "create_directory_with_parents" },
    { match::c_name,   "dump_kv_cache_view" },
    { match::c_name,   "dump_kv_cache_view_seqs" },
    { match::cpp_name, "get_system_info" },
    { match::cpp_name, "gpt_random_prompt" },

    // expose.h: the host's functions
    { match::c_name,   "load_model" },
    { match::c_name,   "generate" },
    { match::c_name,   "abort_generate" },
    { match::c_name,   "new_token" },
    { match::c_name,   "get_stream_count" },
    { match::c_name,   "has_finished" },
    { match::c_name,   "get_pending_output" },
    { match::c_name,   "get_last_eval_time" },
    { match::c_name,   "get_last_process_time" },
    { match::c_name,   "get_last_token_count" },
    { match::c_name,   "get_last_seed" },
    { match::c_name,   "get_total_gens" },
    { match::c_name,   "get_last_stop_reason" },
    { match::c_name,   "token_count" },

    // expose.h: the host's data
    { match::c_name,   "generated_tokens" },
    { match::c_name,   "generation_finished" },
    { match::c_name,   "last_eval_time" },
    { match::c_name,   "last_process_time" },
    { match::c_name,   "last_token_count" },
    { match::c_name,   "last_seed" },
    { match::c_name,   "total_gens" },
    { match::c_name,   "last_stop_reason" },
    { match::c_name,   "lora_filename" },
    { match::c_name,   "lora_base" },
    { match::c_name,   "executable_path" },
    { match::c_name,   "platformenv" },
    { match::c_name,   "deviceenv" },
    { match::c_name,   "grammar" },
    { match::c_name,   "parsed_grammar" },
    { match::c_name,   "special" },
    { match::c_name,   "rwkv_vocab" },

    // llama_v3.h: the LLaMA v3 runtime (its C functions under llama_ above)
    // and its tensor map
    { match::cpp_name, "llama_v3_internal_get_tensor_map" },

    // llama_v2.h: the LLaMA v2 runtime (its C functions under llama_ above),
    // its legacy tokenizer, the vector forms of both tokenizers and its
    // tensor map
    { match::c_name,   "legacy_llama_v2_tokenize" },
    { match::cpp_name, "llama_v2_tokenize" },
    { match::cpp_name, "legacy_llama_v2_tokenize" },
    { match::cpp_name, "llama_v2_internal_get_tensor_map" },

    // gptj.h: the GPT-J loaders and evaluators of the three generations
    { match::cpp_name, "gptj_model_load" },
    { match::cpp_name, "gptj_v2_model_load" },
    { match::cpp_name, "legacy_gptj_model_load" },
    { match::cpp_name, "gptj_eval" },
    { match::cpp_name, "gptj_v2_eval" },
    { match::cpp_name, "legacy_gptj_eval" },

    // gpt2.h, gpt2_v2.h, gpt2_v1.h: the GPT-2 loaders and evaluators
    { match::cpp_name, "gpt2_model_load" },
    { match::cpp_name, "gpt2_v2_model_load" },
    { match::cpp_name, "legacy_gpt2_model_load" },
    { match::cpp_name, "gpt2_eval" },
    { match::cpp_name, "gpt2_v2_eval" },
    { match::cpp_name, "legacy_gpt2_eval" },

    // neox.h: the GPT-NeoX loaders, evaluators and feed-forward builders
    { match::cpp_name, "gpt_neox_model_load" },
    { match::cpp_name, "gpt_neox_v2_model_load" },
    { match::cpp_name, "gpt_neox_eval" },
    { match::cpp_name, "gpt_neox_v2_eval" },
    { match::cpp_name, "gpt_neox_ff" },

    // mpt.h: the MPT loader and evaluator
    { match::cpp_name, "mpt_model_load" },
    { match::cpp_name, "mpt_eval" },

    // rwkv_v3.h: the RWKV runtime's functions and type tables, and its
    // thread-local error bits and printing switch
    { match::c_prefix, "rwkv_" },
    { match::c_name,   "global_last_error" },
    { match::c_name,   "global_print_errors" },

    // ggml_v2.h: the second-generation library (its functions under ggml_
    // and the row-function prefixes above) and its block-layout switch
    { match::c_name,   "quants_unshuffled" },
    { match::c_name,   "SetQuantsUnshuffled" },
    { match::c_name,   "GetQuantsUnshuffled" },
};

struct exported_symbol {
    std::string name;      // as stored
    std::string demangled; // empty for a C name
};

// Defined global and weak symbols of the ELF file's dynamic symbol table.
std::vector<exported_symbol> read_dynamic_symbols(const char * path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<exported_symbol> out;
    if (file.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof(eh));
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shoff + (size_t) eh.e_shnum * sizeof(Elf64_Shdr) > file.size()) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return out;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr & sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) {
            continue;
        }
        const Elf64_Shdr & strtab = sections[sh.sh_link];
        for (size_t off = sh.sh_offset + sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
             off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, file.data() + off, sizeof(sym));
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                sym.st_name >= strtab.sh_size) {
                continue;
            }
            exported_symbol s;
            s.name = file.data() + strtab.sh_offset + sym.st_name;
            if (s.name.rfind("__odr_asan", 0) == 0) {
                continue; // the address sanitizer's marks beside each global
            }
            if (s.name.rfind("_Z", 0) == 0) {
                int status = 0;
                char * d = abi::__cxa_demangle(s.name.c_str(), nullptr, nullptr, &status);
                s.demangled = (status == 0 && d != nullptr) ? d : s.name;
                free(d);
            }
            out.push_back(s);
        }
    }
    return out;
}

// The qualified name of a demangled non-template function: up to its
// parameter list, without ABI tags.
std::string function_name(const std::string & demangled) {
    std::string name = demangled.substr(0, demangled.find('('));
    for (size_t tag; (tag = name.find("[abi:")) != std::string::npos;) {
        name.erase(tag, name.find(']', tag) + 1 - tag);
    }
    return name;
}

bool allowed(const exported_symbol & s) {
    for (const export_rule & r : k_exports) {
        switch (r.kind) {
            case match::c_prefix:
                if (s.demangled.empty() && s.name.rfind(r.text, 0) == 0) return true;
                break;
            case match::c_name:
                if (s.demangled.empty() && s.name == r.text) return true;
                break;
            case match::cpp_name:
                if (!s.demangled.empty() && function_name(s.demangled) == r.text) return true;
                break;
        }
    }
    return false;
}

} // namespace

TEST(Exports, EverySymbolIsInTheTable) {
    const std::vector<exported_symbol> symbols = read_dynamic_symbols(QV_LIBRARY_PATH);
    ASSERT_GT(symbols.size(), 100u);
    for (const exported_symbol & s : symbols) {
        EXPECT_TRUE(allowed(s)) << "exported but not in the table: " << (s.demangled.empty() ? s.name : s.demangled);
    }
}

TEST(Exports, EveryNamedEntryIsExported) {
    std::set<std::string> c_names, cpp_names;
    for (const exported_symbol & s : read_dynamic_symbols(QV_LIBRARY_PATH)) {
        (s.demangled.empty() ? c_names : cpp_names).insert(s.demangled.empty() ? s.name : function_name(s.demangled));
    }
    for (const export_rule & r : k_exports) {
        if (r.kind == match::c_name) {
            EXPECT_EQ(c_names.count(r.text), 1u) << r.text << " is not exported";
        } else if (r.kind == match::cpp_name) {
            EXPECT_EQ(cpp_names.count(r.text), 1u) << r.text << " is not exported";
        }
    }
    // A few of each prefix group, which the prefixes alone would not notice missing.
    for (const char * name : { "ggml_init", "ggml_new_tensor_impl", "ggml_table_f32_f16", "gguf_init_from_file",
                               "quantize_row_q4_0_reference", "dequantize_row_q8_0", "llama_load_model_from_file",
                               "llama_tokenize" }) {
        EXPECT_EQ(c_names.count(name), 1u) << name << " is not exported";
    }
}
