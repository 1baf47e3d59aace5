# How long each test ran in scripts/test (seconds, a clean run of the
# AddressSanitizer build with 2 jobs): CTest starts the tests of a parallel
# run in order of their COST, longest first, so a long test does not start
# last and leave the other cores idle at the end of the run. A test not listed
# gets ORVELLE_TEST_DEFAULT_COST, which starts a new test before the short
# ones until its time is listed here. An entry of one case (NAME.Case, from
# ALONE or EACH_CASE) not listed gets its program's figure: a new case of a
# long program starts early. The figures of the single cases below split
# their program's by the cases' times in a run at a load of 80 (the speech
# cases by the length of speech each one recognises).
set(ORVELLE_TEST_DEFAULT_COST 10)
set(ORVELLE_TEST_COSTS
  engine_export_gpu_tests.Mp4HasEveryFrameTheSoundtrackAndTheRightSourcePictures=29.4
  engine_export_gpu_tests.WebmWithVp9AndAv1ReadsBack=22.2
  engine_export_gpu_tests.RepeatedAndEqualPicturesShowWhatWasGiven=1.3
  ui_host_tests=20.0
  app_program_tests=70.0
  app_export_program_tests=120.0
  app_menus_program_tests=110.0
  app_appearance_program_tests=25.0
  app_captions_program_tests=60.0
  app_edit_program_tests=45.0
  ui_tests=6.0
  panels_tests=4.9
  panels_window_tests=2.3
  panels_pace_captions_window_tests=5.0
  panels_look_window_tests=6.0
  panels_media_tests=7.9
  panels_media_window_tests=5.9
  dialogs_tests=2.0
  dialogs_engine_tests=4.0
  dialogs_compressor_tests=1.5
  dialogs_compressor_engine_tests=7.5
  dialogs_compressor_screen_tests=5.0
  app_editor_window_tests=60.0
  app_editor_window_tests.KeysSaveAndRenameThroughTheWindow=24.0
  app_editor_window_tests.PanelChangesReachTheExport=16.4
  app_editor_window_tests.ExportDialogPictures=5.0
  app_editor_window_tests.PausedAtOneSecondWithAndWithoutTheErrorWindow=4.5
  app_editor_window_tests.MenuAndDialogPictures=4.0
  app_editor_window_tests.FinishingExportWindow=3.5
  app_editor_window_tests.TheSmallestWindow=2.7
  captions_pocketsphinx_tests=40.0
  captions_pocketsphinx_tests.ContinuousParagraphCutEveryFiveSeconds=6.5
  captions_pocketsphinx_tests.FestivalParagraphReadsBackWithItsTimes=7.0
  captions_pocketsphinx_tests.FestivalParagraphInFourSecondUtterancesReadsBackWithItsTimes=7.0
  captions_pocketsphinx_tests.EspeakVoiceIsReported=6.5
  captions_worker_tests=12.0
  captions_whisper_models_tests=10.0
  capture_input_tests=27.3
  render_compose_tests=19.8
  engine_gif_export_tests=15.0
  engine_recording_faults_tests=32.0
  engine_recording_e2e_tests=15.0
  engine_recording_tests=10.0
  render_gpu_tests=8.0
  engine_recorder_tests=34.0
  encode_encoders_media_tests=30.4
  engine_compress_tests=27.5
  encode_mp4read_tests=27.0
  encode_pipeline_file_tests=26.3
  encode_vt_decode_tests=25.1
  encode_pipeline_readback_tests=15.2
  audio_decode_tests=14.3
  editor_playback_pulse_tests=14.3
  core_track_tests=11.6
  capture_input_a11y_tests=10.7
  encode_color_tests=10.3
  encode_mp4_file_tests=8.6
  audio_align_tests=8.2
  encode_webm_tests=7.9
  engine_source_tests=7.0
  audio_pulse_tests=6.0
  encode_encoders_tests=4.4
  capture_screen_tests=4.2
  capture_camera_tests=3.6
  core_json_tests=3.3
  render_overlay_threaded_tests=3.2
  render_overlay_tests=2.8
  engine_soundtrack_package_tests=2.8
  engine_soundtrack_tests=2.4
  encode_pipeline_tests=1.9
  render_annotations_tests=1.8
  capture_camera_convert_tests=1.6
  capture_pacing_tests=1.4
  engine_soundtrack_threads_tests=1.2
  engine_audio_mix_tests=1.2
  engine_package_tests=1.2
  render_images_tests=1.0
  core_project_tests=1.0
  audio_capture_tests=1.0
  engine_sfx_tests=0.9
  render_scene_tests=0.9
  capture_camera_v4l2_tests=0.8
  render_text_tests=0.8
  encode_opus_tests=0.8
  encode_types_tests=0.8
  support_channel_tests=0.7
  render_captions_tests=0.7
  encode_mp4_tests=0.7
  core_zoom_tests=0.6
  render_box_rows_generic_tests=0.5
  render_devices_tests=0.5
  core_input_tests=0.5
  core_jumpcut_tests=0.4
  render_cursors_tests=0.4
  render_skia_tests=0.3
  render_wallpapers_tests=0.3
  render_layout_tests=0.3
  support_tests=0.2
  core_pace_tests=0.2
)
