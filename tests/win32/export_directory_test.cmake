# Reads the export directory of ktscan.dll with objdump and compares it with the module's export
# table: every name at its ordinal, the ordinals 1 to 100 without 62, 63 and 85, nothing else
# (99, GetCalibrationCacheFile, and 100, GetStartupPhase, were added to the original table).
#   cmake -DOBJDUMP=... -DMODULE=.../ktscan.dll -P export_directory_test.cmake
set(expected
  1:DllMain 2:InitializeScanner 3:ResetScanner 4:GetScannerAbility 5:SetScanParameter
  6:GetADFStatus 7:StartScan 8:ReadScan 9:StopScan 10:DoCalibration 11:DoPaperFeed
  12:SetGammaTable 13:ChooseScanner 14:InitializeDriver 15:TerminateDriver
  16:_InitializeScanner 17:_ResetScanner 18:_GetScannerAbility 19:_SetScanParameter
  20:_GetADFStatus 21:_StartScan 22:_ReadScan 23:_StopScan 24:_DoCalibration 25:_DoPaperFeed
  26:_SetGammaTable 27:_ChooseScanner 28:_InitializeDriver 29:_TerminateDriver 30:GetEOPStatus
  31:SlowDownScanSpeed 32:SpeedUpScanSpeed 33:SetSpeedMode 34:GetScannerStatus
  35:_GetEOPStatus 36:_SlowDownScanSpeed 37:_SpeedUpScanSpeed 38:_SetSpeedMode
  39:_GetScannerStatus 40:SetPrintPortMode 41:LampOn 42:LampOff 43:_SetPrintPortMode
  44:_LampOn 45:_LampOff 46:GetScannerAbilityEx 47:GetEOPStatusEx 48:FlatbedTransLightSwitch
  49:_GetScannerAbilityEx 50:_GetEOPStatusEx 51:_FlatbedTransLightSwitch 52:GetScannerStatusEx
  53:_GetScannerStatusEx 54:ResetPushButton 55:CheckPushButton 56:InitialButton
  57:ReadPushButton 58:_ResetPushButton 59:_CheckPushButton 60:_InitialButton
  61:_ReadPushButton 64:SetScanBlockSizes 65:_SetScanBlockSizes 66:GetCalibrationStatus
  67:_GetCalibrationStatus 68:WriteGammaShadingTable 69:_WriteGammaShadingTable
  70:ReadGammaShadingTable 71:_ReadGammaShadingTable 72:ReadLampOnOffData
  73:_ReadLampOnOffData 74:WriteLampOnOffData 75:_WriteLampOnOffData 76:LampOnEx 77:_LampOnEx
  78:LampOffEx 79:_LampOffEx 80:PCBCheck 81:FindScannerEx 82:GetTPUMode 83:GetScanParameter
  84:GetDataStatus 86:GetShadingData 87:SetShadingData 88:GetLightModulationData
  89:SetLightModulationData 90:TestScanner 91:SelfCheck 92:ReadRegister 93:WriteRegister
  94:GetADFMode 95:SetTPUMode 96:_SetTPUMode 97:ResetScannerParameter
  98:_ResetScannerParameter 99:GetCalibrationCacheFile 100:GetStartupPhase)
string(REGEX REPLACE "[ \n]+" ";" expected "${expected}")

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${MODULE} failed")
endif()
if(NOT dump MATCHES "Ordinal Base[ \t]+([0-9]+)")
  message(FATAL_ERROR "no export directory in ${MODULE}")
endif()
set(base ${CMAKE_MATCH_1})

# Names: "[  n] Name" in the name pointer table, n counted from the ordinal base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n([^\n]+\n)+" names "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [_A-Za-z0-9@]+" entries "${names}")
set(actual "")
foreach(e ${entries})
  string(REGEX REPLACE "^\\[ *([0-9]+)\\] (.+)$" "\\1;\\2" parts "${e}")
  list(GET parts 0 index)
  list(GET parts 1 name)
  math(EXPR ordinal "${index} + ${base}")
  list(APPEND actual "${ordinal}:${name}")
endforeach()

# Addresses: "[  n] +base[  m] rva Export RVA" for each ordinal m that has one.
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\] [0-9a-f]+ Export RVA" slots "${dump}")
set(numbered "")
foreach(s ${slots})
  string(REGEX REPLACE "^\\+base\\[ *([0-9]+)\\].*$" "\\1" ordinal "${s}")
  list(APPEND numbered ${ordinal})
endforeach()

list(SORT expected COMPARE NATURAL)
list(SORT actual COMPARE NATURAL)
list(SORT numbered COMPARE NATURAL)
set(expected_ordinals "")
foreach(e ${expected})
  string(REGEX REPLACE ":.*" "" o "${e}")
  list(APPEND expected_ordinals ${o})
endforeach()
list(LENGTH actual count)
set(failed OFF)
if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  message(SEND_ERROR "export names differ from the table (${count} names)\n  not in the table: ${extra}\n  missing: ${missing}")
  set(failed ON)
endif()
if(NOT numbered STREQUAL expected_ordinals)
  message(SEND_ERROR "ordinals with an address: ${numbered}\n  expected: ${expected_ordinals}")
  set(failed ON)
endif()
if(NOT failed)
  message(STATUS "${count} names at their ordinals, ordinals 62, 63 and 85 unassigned")
endif()
