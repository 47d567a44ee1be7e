# The vendor hooks on several of the emulator's processor models: the
# name and the flags /proc/cpuinfo shows for each (a first-generation
# AMD model given LAHF and no brand string, a family-0x10 and a family-0x17
# AMD part, three Intel generations, an early Atom given long mode, and an
# Intel model presented with the Centaur vendor string).
set(cpu_prompt [[/ # \x1b\x5b6n$]])
set(cpu_probe [[fl=$(grep -m1 ^flags /proc/cpuinfo)\x3b grep -m3 -E '^(vendor_id|model name|cache_alignment)' /proc/cpuinfo\x3b for f in constant_tsc rep_good xtopology arat lahf_lm pse pat pbe\x3b do case " $fl " in *" $f "*) echo "flag $f yes"\x3b\x3b *) echo "flag $f no"\x3b\x3b esac\x3b done\x3b echo cpu-probe-done\r]])

# Each case: a name, the model, the expected model name, then the flags
# that must be there (+name) or absent (-name) and boot lines (=text).
set(cpu_cases
  "k8-early|Opteron_G1,+lahf_lm,model-id=|Hammer|+rep_good|-lahf_lm|-pbe|-constant_tsc"
  "fam10|Opteron_G3|AMD Opteron 23xx \\(Gen 3 Class Opteron\\)|+rep_good|-arat|-pbe|=^using C1E aware idle routine$"
  "fam17|EPYC|AMD EPYC Processor|+arat|-rep_good|-pbe"
  "core2|core2duo|Intel\\(R\\) Core\\(TM\\)2 Duo CPU +T7700 +@ 2\\.40GHz|+constant_tsc|+rep_good|+pat|-xtopology"
  "nehalem|Nehalem|Intel Core i7 9xx \\(Nehalem Class Core i7\\)|+constant_tsc|+rep_good|+xtopology"
  "haswell|Haswell|Intel Core Processor \\(Haswell\\)|+constant_tsc|+rep_good|+pse|+pat"
  "atom|n270,+lm,+syscall,+nx|Intel\\(R\\) Atom\\(TM\\) CPU N270 +@ 1\\.60GHz|+constant_tsc|-pse|=^Atom PSE erratum detected, BIOS microcode update recommended$"
  "centaur|core2duo,vendor=CentaurHauls|Intel\\(R\\) Core\\(TM\\)2 Duo CPU +T7700 +@ 2\\.40GHz|+constant_tsc|+rep_good|=^vendor_id\t: CentaurHauls$|=^cache_alignment\t: 128$")
foreach(c ${cpu_cases})
  string(REPLACE "|" ";" parts "${c}")
  list(POP_FRONT parts name model model_name)
  set(boot_lines)
  set(expect "^model name\t: ${model_name}$")
  foreach(f ${parts})
    string(SUBSTRING "${f}" 0 1 sign)
    string(SUBSTRING "${f}" 1 -1 flag)
    if(sign STREQUAL "=")
      list(APPEND boot_lines "${flag}")
    elseif(sign STREQUAL "+")
      list(APPEND expect "^flag ${flag} yes$")
    else()
      list(APPEND expect "^flag ${flag} no$")
    endif()
  endforeach()
  vorix_machine_test(NAME cpuinfo-${name} IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
    CMDLINE "${VORIX_EARLY}"
    EXPECT ${boot_lines} ${expect} [[^cpu-probe-done$]]
    SEND ${cpu_prompt} "${cpu_probe}"
    RUN_ARGS --cpu ${model})
endforeach()

# The processors that share each cache, as the cache directories list
# them, before, while and after the second processor is offline: two
# threads of one Intel core share the L2 and L3 (leaf 4; the emulator
# gives each thread its own L1), two AMD cores only their L3 (the
# last-level-cache map); the offline one's directories go and return
# with it. "lpj=" as for the hot-plug cases.
set(cache_probe [[d=/sys/devices/system/cpu\x3b for c in 0 1\x3b do for i in 0 1 2 3\x3b do echo "share cpu$c index$i $(cat $d/cpu$c/cache/index$i/shared_cpu_list)"\x3b done\x3b done\x3b echo 0 > $d/cpu1/online\x3b echo "offline $(cat $d/cpu0/cache/index2/shared_cpu_list) $(cat $d/cpu0/cache/index3/shared_cpu_list) $(ls $d/cpu1/cache 2>/dev/null | wc -l)"\x3b echo 1 > $d/cpu1/online\x3b for c in 0 1\x3b do echo "back cpu$c $(cat $d/cpu$c/cache/index2/shared_cpu_list) $(cat $d/cpu$c/cache/index3/shared_cpu_list)"\x3b done\x3b echo cache-probe-done\r]])
vorix_machine_test(NAME cache-shared-threads IMAGE vorix MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}"
  EXPECT [[^share cpu0 index0 0$]] [[^share cpu0 index2 0-1$]] [[^share cpu0 index3 0-1$]]
         [[^share cpu1 index0 1$]] [[^share cpu1 index2 0-1$]] [[^offline 0 0 0$]]
         [[^back cpu0 0-1 0-1$]] [[^back cpu1 0-1 0-1$]] [[^cache-probe-done$]]
  SEND ${cpu_prompt} "${cache_probe}"
  RUN_ARGS --cpu Nehalem -- -smp 2,sockets=1,cores=1,threads=2)
vorix_machine_test(NAME cache-shared-amd-cores IMAGE vorix MACHINES q35 ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 200
  CMDLINE "${VORIX_EARLY} ${VORIX_PRESET_LPJ}"
  EXPECT [[^share cpu0 index0 0$]] [[^share cpu0 index2 0$]] [[^share cpu0 index3 0-1$]]
         [[^share cpu1 index0 1$]] [[^share cpu1 index3 0-1$]] [[^offline 0 0 0$]]
         [[^back cpu0 0 0-1$]] [[^back cpu1 1 0-1$]] [[^cache-probe-done$]]
  SEND ${cpu_prompt} "${cache_probe}"
  RUN_ARGS --cpu EPYC -- -smp 2,sockets=1,cores=2,threads=1)
